/*
 * Checks the values in the built context and how the data folder follows the environment. The
 * folder test changes variables of the whole process and leaves HOME pointing at a test folder and
 * XDG_DATA_HOME unset for whatever runs after it.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace kr;

TEST(AppContext, CarriesTheBuiltInIdentityAndUpdaterSettings) {
    AppContext c = build_context();
    EXPECT_EQ(c.product_name, "Corvane Capture");
    EXPECT_EQ(c.main_binary, "kr-desktop");
    EXPECT_EQ(c.version, "0.1.18");
    EXPECT_EQ(c.identifier, "net.velmor.corvanetools");
    EXPECT_EQ(c.description, "Corvane Capture（桌面常驻小工具：划词翻译、截图工具箱）");
    ASSERT_EQ(c.icons.size(), 5u);
    EXPECT_EQ(c.icons[0], "icons/32x32.png");
    // The release address is a build setting: none by default, else the one given.
    if (std::string_view(KR_TEST_UPDATE_ENDPOINT).empty()) {
        EXPECT_TRUE(c.updater.endpoints.empty());
    } else {
        ASSERT_EQ(c.updater.endpoints.size(), 1u);
        EXPECT_EQ(c.updater.endpoints[0], KR_TEST_UPDATE_ENDPOINT);
    }
    // Checks the length alone; another key of 152 characters would pass too.
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    EXPECT_TRUE(c.updater.require_signed_version);
    EXPECT_NE(c.assets, nullptr);
}

TEST(AppContext, DataFolderFollowsXdgDataHomeElseHome) {
    setenv("HOME", "/tmp/kr-home", 1);
    setenv("XDG_DATA_HOME", "/tmp/kr-xdg-test", 1);
    EXPECT_EQ(app_data_dir(), "/tmp/kr-xdg-test/net.velmor.corvanetools");
    // A relative value is treated as if the variable were unset. The expectations differ within
    // one process, so the folder must be worked out on each call and not remembered from the
    // first.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(app_data_dir(), "/tmp/kr-home/.local/share/net.velmor.corvanetools");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir(), "/tmp/kr-home/.local/share/net.velmor.corvanetools");
}
