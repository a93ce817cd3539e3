// The WebKit module's one export. Everything else in the module is hidden, and it binds to nothing of the
// program's (it is linked with --no-undefined against its own copies of the pure helpers).
#include "platform/host/webkit_host.h"

#include <cstdio>
#include <exception>

extern "C" __attribute__((visibility("default"))) kr::WebEngine* kr_web_engine_create(kr::WebEngineServices services) {
    try {
        return new kr::WebKitHost(std::move(services));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "web engine: %s\n", e.what());
    } catch (...) {
    }
    return nullptr;
}
