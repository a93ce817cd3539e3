// Replays the media server's request seed corpus through the fuzz target's own check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kr {
std::string check_media_request_bytes(std::string_view bytes);

namespace {

TEST(MediaRequestFuzzCorpus, EverySeedPassesTheFuzzCheck) {
    const std::filesystem::path dir = std::filesystem::path(KR_SOURCE_DIR) / "src/video/fuzz_request_corpus";
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(check_media_request_bytes(bytes.str()), "") << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 4u);
}

} // namespace
} // namespace kr
