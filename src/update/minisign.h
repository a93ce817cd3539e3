#pragma once
// Minisign public keys and signatures, verified with libsodium. Both signature forms are accepted: "Ed"
// (Ed25519 over the file) and "ED" (Ed25519 over the file's BLAKE2b-512 hash). The trusted comment is
// covered by its own signature, so what it says (the signed version) can be believed once verify() passes.
#include "base/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kr::update {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = false; // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// The key as configured: base64 of the two-line public-key file (comment line, key line). The bare key
// line ("RW...") is taken too.
[[nodiscard]] Result<MinisignKey> parse_minisign_key(std::string_view text);

// The signature as a release manifest gives it: base64 of the four-line signature file, or the file text.
[[nodiscard]] Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the key id, the file signature and the trusted-comment signature, in that order.
[[nodiscard]] Result<void> minisign_verify(const MinisignKey& key, const MinisignSignature& sig,
                                           std::span<const std::uint8_t> data);

// The value of the "version:" field of a trusted comment
// ("timestamp:1700000000\tfile:x.tar.gz\tversion:0.2.0"), fields separated by tabs or spaces; empty when
// there is none.
[[nodiscard]] std::string signed_version_of(std::string_view trusted_comment);

inline constexpr const char* kWrongKey = "the update signature was made with another key";
inline constexpr const char* kBadSignature = "the update package does not match its signature";
inline constexpr const char* kBadTrustedComment =
    "the trusted comment of the update signature does not verify";

} // namespace kr::update
