#pragma once
// The acceptance rule for a downloaded package: its minisign signature must verify against the built-in
// key, and the version written into the signature's trusted comment must be the one the manifest
// announced. Runs before a single byte of the package is unpacked.
#include "base/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kr::update {

struct SignaturePolicy {
    std::string pubkey;                 // base64 of the minisign public-key file
    bool require_signed_version = true; // the signature must name the announced version
};

inline constexpr const char* kNoSignedVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

[[nodiscard]] std::string signed_version_mismatch(std::string_view signed_version,
                                                  std::string_view announced);

[[nodiscard]] Result<void> verify_release_package(const SignaturePolicy& policy,
                                                  std::string_view announced_version,
                                                  std::string_view signature,
                                                  std::span<const std::uint8_t> package);

} // namespace kr::update
