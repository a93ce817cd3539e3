// Replays seeds through the update fuzz target's own check, so every build runs it under the ordinary
// compiler (and under ASan/UBSan in the sanitized build).
#include "update/testing/archive_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kr::update {
// The fuzz target has no header, so this declaration must be kept in step with the definition in
// fuzz_update.cpp by hand.
std::string check_update_bytes(std::string_view input);

namespace {

using testing::make_tar;
using testing::TarEntry;

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(UpdateFuzzSeeds, EverySeedPassesTheFuzzCheck) {
    const std::vector<TarEntry> tree = {
        {"bin/kr-desktop", TarEntry::File, "new", 0755},
        {"corvane-capture.release", TarEntry::File, "net.velmor.corvanetools 0.2.0\n", 0644},
    };
    // Extra entries go last, so the program and marker are already unpacked when an odd entry is
    // refused, and the check also sees whether staging was removed.
    auto with = [&](std::vector<TarEntry> extra) {
        auto entries = tree;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return as_text(make_tar(entries));
    };
    // The leading byte picks the reader, from 0 for manifests to 4 for the unpacker. "\3" stands
    // apart from its digits because an octal escape would swallow them: "\31" is one character.
    const std::string seeds[] = {
        std::string("\0", 1) + R"({"version":"0.2.0","notes":"a\n[update] x","platforms":{}})",
        std::string("\0", 1) + std::string(100000, '[') ,
        "\1RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3",
        "\1" + std::string(5000, 'A'),
        "\2untrusted comment: x\nRWQ\ntrusted comment: version:0.2.0\nAAAA\n",
        "\3" "1.2.3-alpha.1+build.5",
        "\3" "01.2.3",
        "\3" + std::string(10000, '9') + ".0.0",
        "\4" + with({}),
        "\4" + with({{"share/a", TarEntry::Symlink, "b"}, {"share/b", TarEntry::Symlink, "a"}}),
        "\4" + with({{"../evil", TarEntry::File, "x"}}),
        "\4" + std::string(1000, 'x'),
    };
    // An empty answer doesn't mean the seed was accepted; a refusal with an error text passes too.
    for (const auto& seed : seeds)
        EXPECT_EQ(check_update_bytes(seed), "") << std::string_view(seed).substr(0, 60);
}

} // namespace
} // namespace kr::update
