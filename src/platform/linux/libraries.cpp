#include "platform/linux/libraries.h"
#include "base/tasks.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace kr {
namespace {

// Entry points in struct order; the structs are nothing but function pointers in this order.
constexpr std::array<const char*, 13> kMediaSymbols = {
    "cv_media_probe", "cv_media_convert", "cv_media_free", "cv_bar_apply",   "cv_bar_collapsed",
    "cv_rec_start",   "cv_rec_pause",     "cv_rec_status", "cv_rec_stop",    "cv_cam_show",
    "cv_cam_hide",    "cv_cam_devices",   "cv_cam_listen",
};
constexpr std::array<const char*, 4> kBridgeSymbols = {"cv_translate", "cv_translate_status",
                                                       "cv_translate_prepare", "cv_free"};

template <class Api>
constexpr auto& symbols_for() {
    if constexpr (std::is_same_v<Api, MediaApi>)
        return kMediaSymbols;
    else
        return kBridgeSymbols;
}

std::filesystem::path executable_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path();
}

} // namespace

template <class Api>
const Api* LibraryLoader<Api>::get() {
    std::call_once(m_once, [this] {
        ++m_attempts;
        constexpr auto& names = symbols_for<Api>();
        static_assert(sizeof(Api) == names.size() * sizeof(void*));
        for (const auto& dir : m_dirs) {
            auto path = dir / m_file;
            // A folder we may not search, or a loop of links, is a place without the library, not a crash.
            std::error_code ec;
            if (!std::filesystem::exists(path, ec) || ec) continue;
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
                return;
            }
            void* resolved[names.size()];
            for (std::size_t i = 0; i < names.size(); ++i) {
                resolved[i] = dlsym(handle, names[i]);
                if (!resolved[i]) {
                    // All or none: a library that lacks one entry point is not used at all.
                    dlclose(handle);
                    return;
                }
            }
            static_assert(std::is_trivially_copyable_v<Api>);
            std::memcpy(static_cast<void*>(&m_api), resolved, sizeof m_api);
            m_loaded = true;
            return;
        }
    });
    m_done.store(true, std::memory_order_release);
    return m_loaded ? &m_api : nullptr;
}

template class LibraryLoader<MediaApi>;
template class LibraryLoader<BridgeApi>;

std::vector<std::filesystem::path> library_dirs_for(const std::filesystem::path& exe_dir,
                                                   const std::filesystem::path& build_dir) {
    std::vector<std::filesystem::path> dirs;
    if (!exe_dir.empty()) {
        dirs.push_back(exe_dir.parent_path() / "lib" / "corvane");
        dirs.push_back(exe_dir);
    }
    // Only a program that runs from inside its build folder may take the libraries from there: an installed
    // copy that did would lose recording and conversion, unnoticed, the day the build folder goes.
    if (!build_dir.empty() && !exe_dir.empty()) {
        const auto rel = exe_dir.lexically_normal().lexically_relative(build_dir.lexically_normal());
        if (!rel.empty() && *rel.begin() != "..")
            dirs.push_back(build_dir / "lib");
    }
    return dirs;
}

std::vector<std::filesystem::path> library_dirs() {
#ifdef KR_BUILD_DIR
    return library_dirs_for(executable_dir(), KR_BUILD_DIR);
#else
    return library_dirs_for(executable_dir(), {});
#endif
}

namespace {
LibraryLoader<MediaApi>& media_loader() {
    static LibraryLoader<MediaApi> loader("libcvmedia.so", library_dirs());
    return loader;
}
} // namespace

const MediaApi* load_media_library() { return media_loader().get(); }

std::optional<const MediaApi*> media_library_if_loaded() { return media_loader().if_loaded(); }

void start_loading_media_library(std::function<void()> then) {
    try {
        kr::tasks::detach_thread([then = std::move(then)] {
            load_media_library();
            if (then) then();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the first caller loads it instead.
    }
}

const BridgeApi* load_translation_bridge() {
    static LibraryLoader<BridgeApi> loader("libcvbridge.so", library_dirs());
    return loader.get();
}

} // namespace kr
