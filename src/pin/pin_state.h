#pragma once
// The pins' managed state: the open pin windows, the pins index (cached list and its folder), the window
// counter, the id suffix counter and the hidden flag. Each field has its own lock or is atomic; no two locks
// are ever held together.
#include "lib/managed.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// The stored record of one pin.
struct PinItem {
    std::string id;
    std::string kind; // "image" or "text"
    std::uint32_t w = 0, h = 0;
    double scale = 1;
    std::uint64_t at = 0;
    std::optional<std::string> text;
    std::optional<std::string> html;
    bool operator==(const PinItem&) const = default;
};

// One open pin window; sizes and positions in logical points.
struct PinWindow {
    std::string label;
    std::string item_id;
    double base_w = 0, base_h = 0;
    double zoom = 1;
    double x = 0, y = 0; // where it is first shown
    bool through = false;
    bool ready = false;
};

// The pins library on disk and its in-memory copy. Once loaded, the memory copy is the truth; the file is
// only written. Saves are serialised so an older copy never lands after a newer one.
class PinIndex {
  public:
    static constexpr std::size_t kLimit = 200;

    // The folder holding "index.json" and the images; set once before the first use.
    void set_dir(std::filesystem::path dir) { m_dir = std::move(dir); }
    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

    // Stores the image bytes (when given) under the item's id, puts the item first, cuts the list to 200
    // (deleting the images of the entries cut off) and saves. Persistence failures are not reported.
    void add(const PinItem& item, const std::vector<std::uint8_t>* bytes);
    // `add` in two steps, so a new pin's window need not wait for the disk. `put` changes only memory: the item
    // goes first and its image (when given) is served by `image` until `persist` has written it; it answers
    // the entries cut off. `persist` writes the image file, deletes the files of the cut entries and saves.
    std::vector<PinItem> put(const PinItem& item, Bytes bytes);
    void persist(const PinItem& item, const std::vector<PinItem>& cut);
    // The image of an id: the bytes still on their way to the disk, else the file's. None when neither is
    // there. Any thread.
    [[nodiscard]] Bytes image(std::string_view id);
    // Only the bytes still on their way to the disk, or kept because the disk refused them; none once the file
    // is written.
    [[nodiscard]] Bytes pending_image(std::string_view id);
    void save();
    [[nodiscard]] std::optional<PinItem> find(std::string_view id);
    [[nodiscard]] std::vector<PinItem> items();
    // Changes the list under the lock (the library commands); the caller saves afterwards.
    void change(const std::function<void(std::vector<PinItem>&)>& fn);

  private:
    std::vector<PinItem>& loaded(); // cache mutex held
    void drop_pending(const std::vector<std::string>& ids); // pending mutex not held
    std::filesystem::path m_dir;
    std::mutex m_cache_mutex;
    std::optional<std::vector<PinItem>> m_cache;
    std::mutex m_save_mutex;
    std::mutex m_pending_mutex;
    std::vector<std::pair<std::string, Bytes>> m_pending;
};

struct PinState {
    Managed<std::vector<PinWindow>> windows;
    PinIndex index;
    std::atomic<std::uint32_t> counter{0};   // window numbers
    std::atomic<std::uint32_t> id_suffix{0}; // one reservation per id
    std::atomic<bool> hidden{false};
    // Bumped by every pin opened and every idle release planned: a planned release that sees another number
    // has been overtaken, so the kept web process goes only 30 s after the last pin closed.
    std::atomic<std::uint64_t> activity{0};
    // Expires with the state: a pin's show fallback that wakes later does nothing.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

} // namespace kr
