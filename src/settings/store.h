#pragma once
#include "base/app_paths.h" // application_data_folder
// The key-value store facility and the small store operations of the settings store "settings.json".
//
// A store is one JSON object in one file of the application data folder, read once at its first open and
// saved whole. Every save replaces the file atomically, so a crash never leaves a truncated store. A file
// whose content cannot be used is moved aside under a dated name (one line on standard error) before
// anything can overwrite it. Each store has its own lock; every operation may run on any thread.
#include "base/json.h"
#include "base/result.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kSettingsStoreName = "settings.json";


class KvStore {
  public:
    // The store of a bare file name in the application data folder. One store per resolved path for the
    // whole process: the first open reads the file, later opens return the same store without reading it.
    static Result<std::shared_ptr<KvStore>> open(std::string_view file_name);
    // A store with no file, for when no data folder is known: it starts empty, and every save fails with
    // `why` without touching any file (in particular none in the working folder).
    static std::shared_ptr<KvStore> in_memory(std::string why);
    // A store read from `path` now and shared with no later open (the fuzz check reads many files).
    static std::shared_ptr<KvStore> load_unshared(const std::filesystem::path& path);
    // The same for a path the caller resolved itself.
    static std::shared_ptr<KvStore> open_path(const std::filesystem::path& path);

    // A copy of one member's value, or nothing.
    [[nodiscard]] std::optional<Json> get(std::string_view key) const;
    // Replaces one member in memory only; the next save, or the save at exit, writes it.
    void set(std::string_view key, Json value);
    // Writes the whole store. On failure the memory keeps what was set.
    Result<void> save();
    // Sets one member and saves; when the save fails the member keeps its previous value (or stays absent),
    // so a write reported as failed never reaches the file later.
    Result<void> set_and_save(std::string_view key, Json value);

    // For a caller that found a value it cannot read: keeps the file as it was read at the first open beside
    // it under a dated name, once, so that the next save cannot destroy what the user had.
    void keep_aside(std::string_view why);

    // The file form: two-space indentation, ": " after keys, nested keys in byte order, reals marked as
    // real ("200.0"), no line break after the last "}".
    [[nodiscard]] std::string written_form() const;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    // Writes every open store that holds changes its file lacks; failures are not reported. Registered to
    // run at exit by the first open.
    static void save_all();

    explicit KvStore(std::filesystem::path path); // use open(); public for make_shared

  private:
    void read_file();
    void move_aside(std::string_view why);
    void write_aside(std::string_view why);
    Result<void> write_locked();

    const std::filesystem::path m_path;
    mutable std::mutex m_mutex; // guards everything below
    Json m_data = Json::object();
    bool m_dirty = false;     // memory holds a change the file lacks
    std::string m_read_bytes; // the file as the first open read it, for keep_aside
    bool m_kept_aside = false;
    std::string m_no_file_why; // why a store without a path cannot be saved
};

// Store operations of the settings store; each opens "settings.json" through the facility.
// Sets the key and saves; every failure is swallowed and the write is lost.
void store_set_key(std::string_view key, Json value);
// A copy of the key's value; nothing when the key is absent or the store cannot be opened.
std::optional<Json> store_get_key(std::string_view key);
// "colors" as texts in stored order; empty when absent or not an array of texts.
std::vector<std::string> read_color_history();

// The same operations on a store the caller holds.
void store_set_key(KvStore& store, std::string_view key, Json value);
std::optional<Json> store_get_key(const KvStore& store, std::string_view key);
std::vector<std::string> read_color_history(const KvStore& store);

} // namespace kr
