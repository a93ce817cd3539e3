#pragma once
// Core → page events. Payloads are JSON text so records keep their member order. Callable from any thread;
// delivery happens on the main thread, only to windows whose page listens to that name.
#include "base/json.h"

#include <string>
#include <string_view>

namespace kr {

class Events {
public:
    virtual ~Events() = default;
    virtual void emit_all(std::string_view name, std::string payload_json) = 0;
    virtual void emit_to(std::string_view window_label, std::string_view name, std::string payload_json) = 0;

    // Text that is not valid UTF-8 (a path, a library's message) is sent with U+FFFD rather than throwing.
    void emit_all(std::string_view name, const Json& payload) {
        emit_all(name, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    void emit_all(std::string_view name, const OrderedJson& payload) {
        emit_all(name, payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    void emit_to(std::string_view label, std::string_view name, const Json& payload) {
        emit_to(label, name, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
};

} // namespace kr
