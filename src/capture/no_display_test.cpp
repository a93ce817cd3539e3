// Without a readable display every capture is refused as a missing permission, never a crash.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kr;

TEST(CaptureWithoutDisplay, UnreadableRootIsNoPermissionScreen) {
    // A display that cannot exist; the capture connection is opened on first use, in this process only.
    setenv("DISPLAY", ":9999.7", 1);
    auto image = platform().capture_rect(Rect{0, 0, 10, 10});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), PlatformError::no_permission("screen"));
    EXPECT_EQ(image.error().debug_text(), "NoPermission(\"screen\")");
}
