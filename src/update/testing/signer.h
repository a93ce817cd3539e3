#pragma once
// Test-only minisign signer: throw-away Ed25519 keys made with libsodium at test time, and signatures in
// the minisign file format (both the "Ed" and the prehashed "ED" form).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kr::update::testing {

struct TestKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
    // base64 of the two-line public-key file, as the build setting holds it (152 characters).
    [[nodiscard]] std::string pubkey_setting() const;
};

[[nodiscard]] TestKey make_test_key();

enum class SigForm { Plain, Prehashed };

// The four-line signature file.
[[nodiscard]] std::string sign_file(const TestKey& key, std::span<const std::uint8_t> data,
                                    std::string_view trusted_comment, SigForm form = SigForm::Prehashed);

[[nodiscard]] std::string base64(std::span<const std::uint8_t> data);
[[nodiscard]] std::string base64(std::string_view text);

} // namespace kr::update::testing
