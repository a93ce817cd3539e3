/*
 * Keeps a list of pins in memory and mirrors it to a JSON index beside one PNG file per pin image.
 * The list is read on first use through a strict parser; when the index is absent or cannot be
 * used, entries are rebuilt from the images in the folder. Adding has two steps: put() changes
 * memory at once and returns the entries pushed out, then persist() does the disk work with them.
 * Image bytes wait in m_pending until their file is written, and image() looks there before the
 * disk. Where locks nest, the order is m_save_mutex, m_cache_mutex, m_pending_mutex.
 */
#include "pin/pin_index.h"

#include "base/app_paths.h"
#include "base/atomic_file.h"
#include "base/unique_file.h"
#include "base/json.h"
#include "settings/settings_json.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <system_error>

namespace kr {
namespace fs = std::filesystem;

namespace {

constexpr const char* kIndexName = "index.json";

Result<std::string> string_of(const Json& v, const char* key) {
    if (!v.is_string())
        return fail(std::string("`") + key + "` must be a string");
    return v.get<std::string>();
}

// Accepts a number only if it is stored as an integer, so 3.0 and -1 both fail. The bound is
// checked on the 64-bit value before the caller narrows it: for `w`, 4294967295 passes and
// 4294967296 is out of range.
Result<std::uint64_t> whole_of(const Json& v, const char* key, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned())
        n = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        n = std::uint64_t(v.get<std::int64_t>());
    else
        return fail(std::string("`") + key + "` must be a whole number");
    if (n > max)
        return fail(std::string("`") + key + "` is out of range");
    return n;
}

// An absent value and a JSON null both succeed with an empty optional, while "" stays a present,
// empty string. Any other type is an error.
Result<std::optional<std::string>> optional_string(const Json* v, const char* key) {
    if (!v || v->is_null())
        return std::optional<std::string>{};
    if (!v->is_string())
        return fail(std::string("`") + key + "` must be a string or null");
    return std::optional<std::string>(v->get<std::string>());
}

// The values in the written order; text and html may be absent (null).
Result<PinItem> item_from(const Json* id, const Json* kind, const Json* w, const Json* h, const Json* scale,
                          const Json* at, const Json* text, const Json* html) {
    // A null pointer here means the value is absent. This must run before the dereferences below;
    // a JSON null gets past it and is refused by the type checks instead.
    for (auto [v, key] :
         {std::pair{id, "id"}, {kind, "kind"}, {w, "w"}, {h, "h"}, {scale, "scale"}, {at, "at"}})
        if (!v)
            return fail(std::string("missing `") + key + "`");
    PinItem item;
    auto sid = string_of(*id, "id");
    if (!sid)
        return fail(sid.error());
    auto skind = string_of(*kind, "kind");
    if (!skind)
        return fail(skind.error());
    auto nw = whole_of(*w, "w", std::numeric_limits<std::uint32_t>::max());
    if (!nw)
        return fail(nw.error());
    auto nh = whole_of(*h, "h", std::numeric_limits<std::uint32_t>::max());
    if (!nh)
        return fail(nh.error());
    if (!scale->is_number())
        return fail(std::string("`scale` must be a number"));
    auto nat = whole_of(*at, "at", std::numeric_limits<std::uint64_t>::max());
    if (!nat)
        return fail(nat.error());
    // The test below looks at the Result, not the optional inside it, so a record without text
    // passes and carries an empty optional on.
    auto stext = optional_string(text, "text");
    if (!stext)
        return fail(stext.error());
    auto shtml = optional_string(html, "html");
    if (!shtml)
        return fail(shtml.error());
    item.id = std::move(*sid);
    item.kind = std::move(*skind);
    // Both casts keep the full value, because whole_of() has already capped it at the 32-bit
    // maximum.
    item.w = std::uint32_t(*nw);
    item.h = std::uint32_t(*nh);
    item.scale = scale->get<double>();
    item.at = *nat;
    item.text = std::move(*stext);
    item.html = std::move(*shtml);
    return item;
}

// Reads a record in either of two forms, a positional array or an object, and brings both to
// item_from() as pointers. Unknown object keys are ignored, whereas extra array values are an
// error. write_pin_item() produces only the object form.
Result<PinItem> read_one(const Json& e) {
    if (e.is_array()) {
        if (e.size() < 6 || e.size() > 8)
            return fail(std::string("a record array holds 6 to 8 values"));
        // Positions past the end become null pointers: with 6 values, at(6) and at(7) mean no text
        // and no html.
        auto at = [&](std::size_t i) -> const Json* { return i < e.size() ? &e[i] : nullptr; };
        return item_from(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
    }
    if (!e.is_object())
        return fail(std::string("a record must be an object or an array"));
    auto key = [&](const char* k) -> const Json* {
        auto it = e.find(k);
        return it == e.end() ? nullptr : &*it;
    };
    return item_from(key("id"), key("kind"), key("w"), key("h"), key("scale"), key("at"), key("text"),
                     key("html"));
}

std::optional<std::string> read_whole(const fs::path& path, bool& missing) {
    std::error_code ec;
    // `missing` is set only when the file is known not to exist. If the check itself fails, it
    // stays false and the caller treats the file as unreadable, not as absent.
    missing = !fs::exists(path, ec) && !ec;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

// The width and height a PNG's header states; none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24] = {};
    // A file shorter than 24 bytes fails the read and so gives no size.
    if (!in.read(reinterpret_cast<char*>(h), sizeof h))
        return std::nullopt;
    static constexpr unsigned char kHead[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (!std::equal(std::begin(kHead), std::end(kHead), h))
        return std::nullopt;
    // Joins four bytes, highest first: 00 00 07 80 gives 7 * 256 + 128 = 1920. The width starts at
    // offset 16, right after the 16 bytes compared above, and the height at 20.
    auto be = [&](int at) {
        return (std::uint32_t(h[at]) << 24) | (std::uint32_t(h[at + 1]) << 16) | (std::uint32_t(h[at + 2]) << 8) |
               std::uint32_t(h[at + 3]);
    };
    if (be(16) == 0 || be(20) == 0)
        return std::nullopt;
    return std::pair{be(16), be(20)};
}

// Entries for the pin images in `dir` when no index lists them (it was damaged or lost): newest first by the
// file's time, at most the library's limit, at scale 1. Other files are left alone.
std::vector<PinItem> orphan_images(const fs::path& dir) {
    std::vector<PinItem> items;
    std::error_code ec;
    // If the folder cannot be opened, the error-code form yields an end iterator, so the result is
    // an empty list.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const fs::path& p = e.path();
        if (p.extension() != ".png" || !is_pin_id(p.stem().string()) || p.stem().string().size() > 19)
            continue;
        auto size = png_header_size(p);
        if (!size)
            continue;
        std::error_code tec;
        const auto written = fs::last_write_time(p, tec);
        // Stays 0 when the file time cannot be read, which sorts the entry last.
        std::uint64_t at = 0;
        if (!tec) {
            const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
            // Milliseconds since the system clock's epoch. Times before it are clamped to 0, since
            // a negative count cast to unsigned would become huge and sort as the newest.
            at = std::uint64_t(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
        }
        items.push_back(PinItem{.id = p.stem().string(), .kind = "image", .w = size->first, .h = size->second,
                                .scale = 1, .at = at, .text = std::nullopt, .html = std::nullopt});
    }
    std::sort(items.begin(), items.end(), [](const PinItem& a, const PinItem& b) {
        // The id breaks ties between equal times, so the order does not depend on how the folder
        // is listed.
        return a.at != b.at ? a.at > b.at : a.id > b.id;
    });
    if (items.size() > PinIndex::kLimit)
        items.resize(PinIndex::kLimit);
    return items;
}

} // namespace

void write_pin_item(std::string& out, const PinItem& item, bool with_html) {
    JsonObjectWriter w(out);
    write_json_string(w.member("id"), item.id);
    write_json_string(w.member("kind"), item.kind);
    w.member("w") += std::to_string(item.w);
    w.member("h") += std::to_string(item.h);
    // A scale that is not finite would be written as null and fail the whole file on the next start.
    write_json_double(w.member("scale"), std::isfinite(item.scale) ? item.scale : 1.0);
    w.member("at") += std::to_string(item.at);
    // Absent text and html are left out rather than written as null; the reader takes both to mean
    // the same.
    if (item.text)
        write_json_string(w.member("text"), *item.text);
    if (item.html && with_html)
        write_json_string(w.member("html"), *item.html);
    w.close();
}

std::string pin_items_json(const std::vector<PinItem>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        write_pin_item(out, items[i]);
    }
    out += ']';
    return out;
}

// All or nothing: one bad record fails the whole list, and the caller never gets a partial one.
// The nesting depth is measured on the raw bytes first, so text that is too deep is refused before
// a document is built.
Result<std::vector<PinItem>> read_pin_items(std::string_view bytes) {
    if (json_nesting_depth(bytes) > kDeepestJson)
        return fail(std::string("the index is nested too deeply"));
    // The reader keeps the last of two equal keys silently; a repeated key must fail the file instead.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    // Keeps one set of keys per open object, so only a repeat within the same object counts. In
    // {"id":"1","id":"2"} the second insert reports false and sets the flag, while {"a":{"a":1}}
    // uses two sets and passes. Returning true keeps each value in the document.
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            open_objects.emplace_back();
        else if (event == Json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == Json::parse_event_t::key && !open_objects.empty() && parsed.is_string())
            repeated |= !open_objects.back().insert(parsed.get<std::string>()).second;
        return true;
    };
    // The last argument turns exceptions off; a syntax error comes back as a discarded value.
    Json doc = Json::parse(bytes.begin(), bytes.end(), watch, false);
    if (doc.is_discarded())
        return fail(std::string("the index is not JSON"));
    if (repeated)
        return fail(std::string("a record repeats a key"));
    if (!doc.is_array())
        return fail(std::string("the index must be an array"));
    std::vector<PinItem> items;
    items.reserve(doc.size());
    for (const auto& e : doc) {
        auto item = read_one(e);
        if (!item)
            return fail(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

bool is_pin_id(std::string_view id) {
    return !id.empty() &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Only an id made of digits becomes a file name, so separators and dots in an id can never lead
// out of `dir`. Callers must handle the empty result.
std::optional<fs::path> pin_image_path(const fs::path& dir, std::string_view id) {
    if (!is_pin_id(id))
        return std::nullopt;
    return dir / (std::string(id) + ".png");
}

fs::path pins_dir() {
    auto data = application_data_folder();
    return (data ? *data : fs::path(".")) / "pins";
}

// Every caller holds m_cache_mutex, both for the first load and for as long as it uses the
// returned reference. Later calls return the cached list without touching the disk.
std::vector<PinItem>& PinIndex::loaded() {
    if (m_cache)
        return *m_cache;
    m_cache.emplace();
    const fs::path file = m_dir / kIndexName;
    bool missing = false;
    auto text = read_whole(file, missing);
    // With no index there is nothing to set aside, so this goes straight to the images. A file
    // that exists but cannot be read or parsed takes the path at the end.
    if (missing) {
        *m_cache = orphan_images(m_dir);
        return *m_cache;
    }
    std::optional<std::vector<PinItem>> parsed;
    if (text)
        if (auto r = read_pin_items(*text))
            parsed = std::move(*r);
    if (parsed) {
        *m_cache = std::move(*parsed);
        return *m_cache;
    }
    // One bad byte must not cost the whole library: the unreadable file is kept aside before any save, each
    // one under its own dated name, and the images it listed come back as entries.
    (void)move_to_unique_path(file, m_dir / ("index-damaged-" + aside_stamp() + ".json"));
    *m_cache = orphan_images(m_dir);
    return *m_cache;
}

void PinIndex::add(const PinItem& item, const std::vector<std::uint8_t>* bytes) {
    const auto cut = put(item, bytes ? std::make_shared<const std::vector<std::uint8_t>>(*bytes) : nullptr);
    persist(item, cut);
}

// Memory only, with no image or index written here. The caller must hand the returned entries to
// persist(), which removes their bytes and files.
std::vector<PinItem> PinIndex::put(const PinItem& item, Bytes bytes) {
    // An id that is not all digits has no image path, so its bytes are not kept, though the entry
    // is still listed.
    if (bytes && is_pin_id(item.id)) {
        std::lock_guard lock(m_pending_mutex);
        m_pending.emplace_back(item.id, std::move(bytes));
    }
    std::vector<PinItem> cut;
    std::lock_guard lock(m_cache_mutex);
    auto& list = loaded();
    list.insert(list.begin(), item);
    // More than one entry can be cut at once, because loading does not trim an index that lists
    // more than kLimit.
    if (list.size() > kLimit) {
        cut.assign(std::make_move_iterator(list.begin() + kLimit), std::make_move_iterator(list.end()));
        list.resize(kLimit);
    }
    return cut;
}

void PinIndex::persist(const PinItem& item, const std::vector<PinItem>& cut) {
    // This holds its own reference to the bytes, so they survive the write even if change() drops
    // the pending entry meanwhile.
    if (Bytes bytes = pending_image(item.id)) {
        if (auto path = pin_image_path(m_dir, item.id)) {
            // A disk that refuses the file (full, read-only) must not take the picture from the pin: the bytes
            // then stay in memory for as long as the entry does.
            const bool written = static_cast<bool>(write_file_atomically(
                *path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
            // Dropped only after the file is in place; dropping earlier would leave a moment when
            // image() finds neither the bytes nor the file.
            if (written)
                drop_pending({item.id});
            // Deleted (or cut off) while its file was on the way: the file must not outlive the entry.
            if (!find(item.id)) {
                // Needed again here, since after a failed write the bytes are still pending.
                drop_pending({item.id});
                std::error_code ec;
                fs::remove(*path, ec);
            }
        }
    }
    std::vector<std::string> cut_ids;
    for (const auto& old : cut)
        cut_ids.push_back(old.id);
    drop_pending(cut_ids);
    for (const auto& old : cut)
        if (auto path = pin_image_path(m_dir, old.id)) {
            std::error_code ec;
            fs::remove(*path, ec);
        }
    save();
}

PinIndex::Bytes PinIndex::pending_image(std::string_view id) {
    std::lock_guard lock(m_pending_mutex);
    for (const auto& [pending, bytes] : m_pending)
        if (pending == id)
            return bytes;
    return nullptr;
}

// Gives null for an id that is not all digits or a file that cannot be read, but an empty file
// gives a non-null, empty vector. The shared pointer stays valid after the pending entry is
// dropped.
PinIndex::Bytes PinIndex::image(std::string_view id) {
    if (Bytes bytes = pending_image(id))
        return bytes;
    auto path = pin_image_path(m_dir, id);
    if (!path)
        return nullptr;
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return nullptr;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return nullptr;
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

void PinIndex::save() {
    // One save at a time, each writing the list as it is when its turn comes: the file ends with the newest.
    std::lock_guard save_lock(m_save_mutex);
    std::string text;
    {
        // The cache lock covers only building the text, so other threads can use the list during
        // the disk write.
        std::lock_guard lock(m_cache_mutex);
        text = pin_items_json(loaded());
    }
    (void)write_file_atomically(m_dir / kIndexName, text);
}

std::optional<PinItem> PinIndex::find(std::string_view id) {
    std::lock_guard lock(m_cache_mutex);
    for (const auto& item : loaded())
        if (item.id == id)
            return item;
    return std::nullopt;
}

std::vector<PinItem> PinIndex::items() {
    std::lock_guard lock(m_cache_mutex);
    return loaded();
}

// Runs `fn` under the cache lock, so it must work on the list it is given and not call find() or
// items(), which lock the same mutex. Nothing is written to disk here; the new list reaches the
// index with the next save().
void PinIndex::change(const std::function<void(std::vector<PinItem>&)>& fn) {
    std::lock_guard lock(m_cache_mutex);
    auto& list = loaded();
    fn(list);
    // Bytes kept because their file could not be written go with their entry.
    std::lock_guard pending_lock(m_pending_mutex);
    std::erase_if(m_pending, [&](const auto& p) {
        return std::none_of(list.begin(), list.end(), [&](const PinItem& i) { return i.id == p.first; });
    });
}

void PinIndex::drop_pending(const std::vector<std::string>& ids) {
    std::lock_guard lock(m_pending_mutex);
    std::erase_if(m_pending, [&](const auto& p) { return std::find(ids.begin(), ids.end(), p.first) != ids.end(); });
}

} // namespace kr
