// Test programs link the WebKit side in and make the engine directly.
#include "platform/host/web_engine.h"
#include "platform/host/webkit_host.h"

namespace kr {

void preload_web_engine() {}

std::unique_ptr<WebEngine> make_web_engine(WebEngineServices services, std::string&) {
    return std::make_unique<WebKitHost>(std::move(services));
}

} // namespace kr
