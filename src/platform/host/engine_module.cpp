// The program loads the WebKit side from its module, found where the program's other libraries are.
#include "platform/host/web_engine.h"

#include "base/trace.h"
#include "platform/linux/libraries.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace kr {
namespace {

struct Module {
    WebEngineCreate create = nullptr;
    std::string why; // when create is null
};

std::once_flag g_once;
Module g_module;

void load_module() {
    g_module.why = std::string(kWebEngineModule) + " not found";
    for (const auto& dir : library_dirs()) {
        const auto path = dir / kWebEngineModule;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) || ec) continue;
        // Never unloaded: WebKit keeps threads and type registrations for the life of the process.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = dlerror();
            g_module.why = "cannot load " + path.string() + ": " + (e ? e : "?");
            return;
        }
        g_module.create = reinterpret_cast<WebEngineCreate>(dlsym(handle, kWebEngineCreate));
        if (!g_module.create) g_module.why = path.string() + " lacks " + kWebEngineCreate;
        trace_stamp("web module loaded");
        return;
    }
}

} // namespace

void preload_web_engine() {
    std::thread([] { std::call_once(g_once, load_module); }).detach();
}

std::unique_ptr<WebEngine> make_web_engine(WebEngineServices services, std::string& why) {
    // A load under way on the preloading thread is waited for.
    std::call_once(g_once, load_module);
    if (!g_module.create) {
        why = g_module.why;
        return nullptr;
    }
    WebEngine* engine = g_module.create(std::move(services));
    if (!engine) why = "the web engine could not be made";
    return std::unique_ptr<WebEngine>(engine);
}

} // namespace kr
