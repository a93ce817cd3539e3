// The program loads the WebKit side from its module, found where the program's other libraries are.
#include "platform/host/web_engine.h"
#include "platform/linux/libraries.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace kr {

std::unique_ptr<WebEngine> make_web_engine(WebEngineServices services, std::string& why) {
    static WebEngineCreate create = nullptr;
    if (!create) {
        why = std::string(kWebEngineModule) + " not found";
        for (const auto& dir : library_dirs()) {
            const auto path = dir / kWebEngineModule;
            std::error_code ec;
            if (!std::filesystem::exists(path, ec) || ec) continue;
            // Never unloaded: WebKit keeps threads and type registrations for the life of the process.
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* e = dlerror();
                why = "cannot load " + path.string() + ": " + (e ? e : "?");
                return nullptr;
            }
            create = reinterpret_cast<WebEngineCreate>(dlsym(handle, kWebEngineCreate));
            if (!create) {
                why = path.string() + " lacks " + kWebEngineCreate;
                return nullptr;
            }
            break;
        }
        if (!create) return nullptr;
    }
    WebEngine* engine = create(std::move(services));
    if (!engine) why = "the web engine could not be made";
    return std::unique_ptr<WebEngine>(engine);
}

} // namespace kr
