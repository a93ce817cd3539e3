#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) and the one comparison the
// updater makes: is a release strictly newer than the running program?
#include "base/result.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;   // dot-separated identifiers after "-"
    std::vector<std::string> build; // dot-separated identifiers after "+"; no part in precedence
};

// Strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);
[[nodiscard]] std::string to_string(const SemVer& v);

// Precedence order: build metadata is ignored, a pre-release sorts before its release.
[[nodiscard]] std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

// True only when `candidate` has higher precedence than `running`. An older or equal release is never an
// update: installing it would be a rollback an attacker could force with an old signed package.
[[nodiscard]] bool version_newer(const SemVer& running, const SemVer& candidate);

} // namespace kr::update
