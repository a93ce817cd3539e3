#pragma once
// The page files compiled into the program: one Brotli stream per file, looked up by exact key
// ("/index.html", "/assets/index-XXXX.js"), decompressed on every request.
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

struct AssetEntry {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
};

struct ServedAsset {
    std::string key;
    std::string content_type;
    std::vector<std::uint8_t> bytes;
};

class AssetTable {
public:
    AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes);

    // The decompressed bytes of the entry with that key; nothing when missing or when its stream is broken.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // A page request by path, with the fallbacks: path, path + ".html", path + "/index.html", "index.html".
    // Only when the entry document itself is missing: "asset not found: <path>".
    [[nodiscard]] Result<ServedAsset> serve(std::string_view request_path) const;

    // Script hashes for an HTML document: the global ones, then the page's own (there are none).
    [[nodiscard]] std::vector<std::string_view> script_hashes_for(std::string_view html_key) const;

    [[nodiscard]] std::span<const AssetEntry> entries() const { return m_entries; }

private:
    std::span<const AssetEntry> m_entries; // sorted by key
    std::span<const std::string_view> m_hashes;
};

// Content type from a file signature first, then from the extension.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

// The table generated from web/dist at build time.
const AssetTable& embedded_assets();

} // namespace kr
