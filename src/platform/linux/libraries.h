#pragma once
// The two optional shared libraries, loaded lazily and once per process, all entry points or none.
// Looked for in <executable dir>/../lib/corvane/, then the executable's own folder, then, for a program run
// from inside its build folder only, the build tree's lib/.
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

extern "C" {
using CvProgressFn = std::int32_t (*)(void* ctx, double fraction);
using CvBarStateFn = void (*)(void* ctx, std::int32_t collapsed);
using CvCamEventFn = void (*)(void* ctx, const char* event_json);
}

struct MediaApi {
    char* (*media_probe)(const char* path);
    char* (*media_convert)(const char* job_json, CvProgressFn progress, void* ctx);
    void (*media_free)(char* reply);
    void (*bar_apply)(std::int32_t enabled, std::int32_t collapsed, double seconds, CvBarStateFn cb, void* ctx);
    std::int32_t (*bar_collapsed)();
    char* (*rec_start)(const char* request_json);
    void (*rec_pause)(std::int32_t paused);
    char* (*rec_status)();
    char* (*rec_stop)();
    char* (*cam_show)(const char* request_json);
    void (*cam_hide)();
    char* (*cam_devices)();
    void (*cam_listen)(CvCamEventFn cb, void* ctx);
};

struct BridgeApi {
    char* (*translate)(const char* text, const char* from, const char* to, const char* alt_to);
    std::int32_t (*translate_status)(const char* from, const char* to);
    char* (*translate_prepare)(const char* from, const char* to, const char* title, const char* message);
    void (*free)(char* reply);
};

// One library: looked for at most once, however many threads ask first.
template <class Api>
class LibraryLoader {
public:
    LibraryLoader(std::string file_name, std::vector<std::filesystem::path> dirs)
        : m_file(std::move(file_name)), m_dirs(std::move(dirs)) {}

    // The resolved entry points, or null when the library is missing or lacks one of them.
    const Api* get();
    // What get() answers, without waiting: none while the library has not been looked for to the end.
    [[nodiscard]] std::optional<const Api*> if_loaded() const {
        if (!m_done.load(std::memory_order_acquire)) return std::nullopt;
        return m_loaded ? &m_api : nullptr;
    }
    [[nodiscard]] int attempts() const { return m_attempts; }

private:
    std::string m_file;
    std::vector<std::filesystem::path> m_dirs;
    std::once_flag m_once;
    int m_attempts = 0;
    bool m_loaded = false;
    std::atomic<bool> m_done{false};
    Api m_api{};
};

extern template class LibraryLoader<MediaApi>;
extern template class LibraryLoader<BridgeApi>;

// Search folders for the shipped libraries, for the running program.
std::vector<std::filesystem::path> library_dirs();
// The same for a program in `exe_dir` of a build made in `build_dir` (empty: none).
std::vector<std::filesystem::path> library_dirs_for(const std::filesystem::path& exe_dir,
                                                   const std::filesystem::path& build_dir);

// The process-wide loaders.
const MediaApi* load_media_library();
// The media library when its load has ended (null: missing), none while it is still loading.
std::optional<const MediaApi*> media_library_if_loaded();
// Starts the media library's load on a thread of its own and returns at once; `then` runs on that thread
// once it has ended. The first caller of load_media_library waits only for what is left.
void start_loading_media_library(std::function<void()> then = {});
const BridgeApi* load_translation_bridge();

// The platform's capabilities without waiting for the media library while it loads: what it brings counts as
// missing until it is there (the status icon and the settings read at start use this; the icon's menu is
// built again when the library has come).
Capabilities capabilities_now(Platform& platform);

} // namespace kr
