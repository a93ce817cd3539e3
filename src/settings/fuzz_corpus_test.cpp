// Replays the fuzz seed corpus through the fuzz target's own check, so every build runs it under the
// ordinary compiler (and under ASan/UBSan in a KR_SANITIZE build).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kr {
std::string check_settings_bytes(std::string_view bytes);

namespace {

TEST(SettingsFuzzCorpus, EverySeedPassesTheFuzzCheck) {
    const std::filesystem::path dir = std::filesystem::path(KR_SOURCE_DIR) / "src/settings/fuzz_corpus";
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(check_settings_bytes(bytes.str()), "") << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}

} // namespace
} // namespace kr
