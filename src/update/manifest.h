#pragma once
// The release manifest ("latest.json") and the release the updater takes from it.
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../corvane-capture-0.2.0-linux-x86_64.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
//
// Packages are keyed "linux-" followed by the machine name as uname reports it (x86_64, aarch64), so one
// manifest can serve every architecture.
#include "base/result.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kr::update {

#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif

struct PlatformPackage {
    std::string url;
    std::string signature;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::map<std::string, PlatformPackage> platforms;
};

// A found release: what the manifest announced for this platform, and what it was compared with.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    std::string running_version;
    std::chrono::seconds timeout{30};
};

// Never throws; any malformed manifest is an error text naming what is wrong.
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view text);

} // namespace kr::update
