// Fuzz target for what the updater reads from outside: the release manifest, minisign keys and signatures,
// version texts and the package unpacker. The first byte picks the reader; the rest is its input. Every
// reader must answer with a value or an error, never crash, hang or leave files. The unit tests replay seeds
// through the same check.
#include "update/install.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace kr::update {

namespace {

namespace fs = std::filesystem;

// An install tree to unpack beside: <tmp>/app with the marker and a program.
const InstallLayout& fuzz_layout() {
    static const InstallLayout layout = [] {
        std::string pattern = (fs::temp_directory_path() / "kr-fuzz-update-XXXXXX").string();
        InstallLayout l;
        l.root = fs::path(::mkdtemp(pattern.data()) ? pattern : "/tmp/kr-fuzz-update") / "app";
        fs::create_directories(l.root / "bin");
        std::ofstream(l.root / "bin/kr-desktop") << "program";
        fs::permissions(l.root / "bin/kr-desktop", fs::perms(0755));
        std::ofstream(l.root / kReleaseMarker) << kMarkerOwner << " 0.1.18\n";
        return l;
    }();
    return layout;
}

std::size_t entries_beside(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

} // namespace

// Empty when the input behaves; otherwise what went wrong.
std::string check_update_bytes(std::string_view input) {
    if (input.empty())
        return {};
    const char which = input.front();
    const std::string_view text = input.substr(1);
    switch (static_cast<unsigned char>(which) % 5) {
    case 0: {
        auto manifest = parse_manifest(text);
        if (!manifest && manifest.error().empty())
            return "a manifest error without text";
        break;
    }
    case 1: {
        auto key = parse_minisign_key(text);
        if (!key && key.error().empty())
            return "a key error without text";
        break;
    }
    case 2: {
        auto sig = parse_minisign_signature(text);
        if (!sig)
            return sig.error().empty() ? "a signature error without text" : "";
        (void)signed_version_of(sig->trusted_comment);
        const MinisignKey key{sig->key_id, {}};
        if (minisign_verify(key, *sig, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size())))
            return "a signature verified against a zero key";
        break;
    }
    case 3: {
        auto a = parse_semver(text);
        if (a) {
            if (version_newer(*a, *a))
                return "a version is newer than itself";
            auto again = parse_semver(text);
            if (!again || version_newer(*a, *again) || version_newer(*again, *a))
                return "a version reads differently twice";
        } else if (a.error().empty()) {
            return "a version error without text";
        }
        break;
    }
    case 4: {
        const InstallLayout& layout = fuzz_layout();
        const std::size_t before = entries_beside(layout.root);
        auto staging = unpack_to_staging(
            layout, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (staging) {
            std::error_code ec;
            fs::remove_all(*staging, ec);
        } else if (staging.error().empty()) {
            return "an unpack error without text";
        }
        if (entries_beside(layout.root) != before)
            return "the unpacker left something beside the install tree";
        break;
    }
    }
    return {};
}

} // namespace kr::update

#ifdef KR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem =
        kr::update::check_update_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "update fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
#endif
