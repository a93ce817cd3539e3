/*
 * Hashes a clip's kind and content with SHA-256 and returns the first 16 digest bytes as 32
 * lowercase hex digits.
 */
#include "clips/clip_store.h"

#include <glib.h>

namespace kr {

std::string clip_fingerprint(std::string_view kind, std::string_view content) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(kind.data()), static_cast<gssize>(kind.size()));
    // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" feed different
    // bytes.
    const guchar zero = 0;
    g_checksum_update(sum, &zero, 1);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(content.data()), static_cast<gssize>(content.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

} // namespace kr
