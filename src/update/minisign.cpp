/*
 * Turns configured key text and signature text into fixed-size binary fields, then checks a
 * package against them with Ed25519. Both parsers trim and unwrap the text, split it into lines,
 * decode the base64 lines and check exact lengths before copying anything. minisign_verify then
 * checks the package first and the trusted comment second, so signed_version_of should be given a
 * comment only after that has succeeded. Each public parser and the verifier make sure libsodium
 * is initialised before using it.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace kr::update {
namespace {

bool sodium_ready() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure. The static makes the call happen once, even with several threads, and keeps its
    // outcome.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Four characters give at most three bytes, and the extra 3 leaves room for an incomplete last
    // group. A 56-character key line gets 45 bytes of room and uses 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character outside the alphabet and may
    // still report success. Comparing that pointer with the end of the text is what rejects
    // trailing junk. Empty text decodes to no bytes, so callers must check the size.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail(std::string("not valid base64"));
    out.resize(len);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    return s;
}

// The returned views point into text, which must outlive them. A final newline adds no line, and a
// carriage return before a newline is dropped: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    // Trailing blank lines must not count, because the parsers demand exactly two or four lines.
    while (!out.empty() && trim(out.back()).empty())
        out.pop_back();
    return out;
}

// Manifests carry the whole signature file base64-encoded; people paste the file itself, too.
Result<std::string> unwrap_file(std::string_view text, std::string_view what) {
    text = trim(text);
    if (text.starts_with("untrusted comment:"))
        return std::string(text);
    auto raw = decode_base64(text);
    if (!raw)
        return fail("the " + std::string(what) + " is not valid base64");
    return std::string(raw->begin(), raw->end());
}

} // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
    if (!sodium_ready())
        return fail(std::string("libsodium could not be initialised"));
    text = trim(text);
    std::string key_line;
    // The algorithm bytes 'E' 'd' encode to text beginning with "RW", which tells a bare key line
    // from a whole file in base64.
    if (text.starts_with("RW")) {
        key_line = std::string(text);
    } else {
        auto file = unwrap_file(text, "update public key");
        if (!file)
            return fail(file.error());
        auto lines = lines_of(*file);
        if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
            return fail(std::string("the update public key is not a minisign public key"));
        // Copied rather than viewed, because the lines point into file, which ends with this
        // block.
        key_line = std::string(trim(lines[1]));
    }
    auto raw = decode_base64(key_line);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the public key. The size is
    // tested first, so the indexing and the copies below stay in range.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail(std::string("the update public key is not a minisign public key"));
    MinisignKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    if (!sodium_ready())
        return fail(std::string("libsodium could not be initialised"));
    const std::string bad = "the update signature is not a minisign signature";
    auto file = unwrap_file(text, "update signature");
    if (!file)
        return fail(file.error());
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return fail(bad);
    auto sig = decode_base64(trim(lines[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
    if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D'))
        return fail(bad);
    auto global = decode_base64(trim(lines[3]));
    if (!global || global->size() != 64)
        return fail(bad);
    MinisignSignature out;
    out.prehashed = (*sig)[1] == 'D';
    std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
    std::copy_n(sig->begin() + 10, 64, out.signature.begin());
    // Not trimmed, since the global signature covers the comment byte for byte and losing a
    // trailing space would make it fail.
    out.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
    std::copy_n(global->begin(), 64, out.global_signature.begin());
    return out;
}

Result<void> minisign_verify(const MinisignKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data) {
    if (!sodium_ready())
        return fail(std::string("libsodium could not be initialised"));
    // The key id only selects the clearer message; a matching id proves nothing, and the
    // signatures are still checked below.
    if (sig.key_id != key.key_id)
        return fail(std::string(kWrongKey));
    int rc;
    if (sig.prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                         key.public_key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(),
                                         key.public_key.data());
    }
    if (rc != 0)
        return fail(std::string(kBadSignature));
    // The global signature covers the 64 signature bytes followed by the comment. This ties the
    // comment to this very signature, so it cannot be moved to another package.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                    key.public_key.data()) != 0)
        return fail(std::string(kBadTrustedComment));
    return {};
}

std::string signed_version_of(std::string_view comment) {
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t'))
            ++i;
        std::size_t end = i;
        while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t')
            ++end;
        // Only the start of a field counts, so "file:version:9" is passed over. The first version
        // field wins, and "version:" with no value gives the same empty string as no field.
        std::string_view field = comment.substr(i, end - i);
        if (field.starts_with("version:"))
            return std::string(field.substr(8));
        i = end;
    }
    return {};
}

} // namespace kr::update
