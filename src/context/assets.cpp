/*
 * Answers page requests from a table of Brotli streams held in memory. The request path is
 * trimmed, percent-decoded and tried against up to four keys; the first entry that decompresses is
 * returned with a content type worked out from its bytes and key. The table stores spans, so the
 * entries and hashes behind them must outlive it. Lookups change no state and cache nothing.
 */
#include "context/assets.h"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kr {

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
    : m_entries(entries), m_hashes(script_hashes) {}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    // Binary search: the entries must be sorted by key, or existing keys would be missed. It stops
    // at the first key not less than the wanted one, hence the equality check below.
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == m_entries.end() || it->key != key) return std::nullopt;

    std::vector<std::uint8_t> out;
    // This is the compressed size, so it is a first guess and the vector grows past it as needed.
    out.reserve(it->size);
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    // The whole stream is offered at once, so a decoder that asks for more input has met a
    // truncated one, and the loop ends. 40000 bytes of output take three passes: 16384, 16384 and
    // 7232.
    std::size_t avail_in = it->size;
    const std::uint8_t* next_in = it->data;
    std::uint8_t chunk[16384];
    BrotliDecoderResult result;
    do {
        std::size_t avail_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.insert(out.end(), chunk, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // A stream that is cut short or corrupt counts as missing.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

Result<ServedAsset> AssetTable::serve(std::string_view request_path) const {
    std::string path(request_path);
    // One trailing slash is dropped, before decoding, so an encoded one stays. "/" becomes empty
    // and leads to index.html.
    if (!path.empty() && path.back() == '/') path.pop_back();
    // Unescaping gives null for a malformed escape; the path is then used as it came.
    std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(path.c_str(), nullptr), &g_free);
    if (decoded) path = decoded.get();

    std::string rel;
    if (path.empty()) {
        rel = "index.html";
    } else {
        rel = path[0] == '/' ? path.substr(1) : path;
        if (rel.empty()) rel = "index.html";
    }
    // "/assets/a" is tried as "/assets/a", "/assets/a.html", "/assets/a/index.html" and last
    // "/index.html", so an unknown path gets the entry document instead of an error.
    const std::string candidates[] = {"/" + rel, "/" + rel + ".html", "/" + rel + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        if (auto bytes = get(key)) {
            ServedAsset asset;
            asset.key = key;
            asset.content_type = content_type_for(key, *bytes);
            asset.bytes = std::move(*bytes);
            return asset;
        }
    }
    return fail("asset not found: " + rel);
}

std::vector<std::string_view> AssetTable::script_hashes_for(std::string_view) const {
    // The key is ignored: every document gets the same hashes.
    return {m_hashes.begin(), m_hashes.end()};
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The signature wins over the extension. The length test comes first so that memcmp cannot
    // read past a short file.
    if (bytes.size() >= sizeof png && std::memcmp(bytes.data(), png, sizeof png) == 0) return "image/png";
    struct Ext {
        std::string_view ext, type;
    };
    static constexpr Ext table[] = {
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".html", "text/html"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},      {".woff2", "font/woff2"},      {".ico", "image/x-icon"},
    };
    // Suffixes are compared with case, so "A.CSS" falls through to the generic type.
    for (const auto& e : table)
        if (key.ends_with(e.ext)) return std::string(e.type);
    return "application/octet-stream";
}

} // namespace kr
