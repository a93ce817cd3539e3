/*
 * Makes key pairs and writes public keys and signatures as minisign text, so that tests can sign
 * their own packages and manifests. A TestKey from make_test_key supplies the key id and secret
 * key to sign_file, and pubkey_setting gives the matching public key for the verifying side. The
 * same key id goes into both outputs.
 */
#include "update/testing/signer.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

namespace kr::update::testing {

std::string base64(std::span<const std::uint8_t> data) {
    // The macro's length includes the terminating NUL: 3 input bytes give 5, of which 4 remain
    // after the resize.
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::string base64(std::string_view text) {
    return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string TestKey::pubkey_setting() const {
    std::vector<std::uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), key_id.begin(), key_id.end());
    raw.insert(raw.end(), public_key.begin(), public_key.end());
    char id[17];
    std::uint64_t n = 0;
    // Reads the id as a little-endian number, so bytes 01 02 up to 08 print as 0807060504030201.
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | key_id[i];
    std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(n));
    std::string file =
        "untrusted comment: minisign public key " + std::string(id) + "\n" + base64(raw) + "\n";
    // The file text is encoded as a whole, on top of its already encoded key line: 42 raw bytes
    // become 56 characters, the file 113 bytes, and the result 152 characters.
    return base64(file);
}

TestKey make_test_key() {
    // A repeated call returns 1, which is fine; only a negative result is a failure.
    if (sodium_init() < 0)
        std::abort();
    TestKey k;
    crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
    randombytes_buf(k.key_id.data(), k.key_id.size());
    return k;
}

std::string sign_file(const TestKey& key, std::span<const std::uint8_t> data,
                      std::string_view trusted_comment, SigForm form) {
    std::array<std::uint8_t, 64> sig{};
    // The prehashed form signs the 64-byte BLAKE2b hash of the data, not the data itself. The
    // second tag letter below must match the choice made here.
    if (form == SigForm::Prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.secret_key.data());
    } else {
        crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), key.secret_key.data());
    }
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(form == SigForm::Prehashed ? 'D' : 'd')};
    line.insert(line.end(), key.key_id.begin(), key.key_id.end());
    line.insert(line.end(), sig.begin(), sig.end());

    // The second signature covers the first one plus the trusted comment, so changing either makes
    // it fail. The comment must hold no line break, or the result is no longer four lines.
    std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
    global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), key.secret_key.data());

    return "untrusted comment: signature from test key\n" + base64(line) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

} // namespace kr::update::testing
