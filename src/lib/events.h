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

    void emit_all(std::string_view name, const Json& payload) { emit_all(name, payload.dump()); }
    void emit_all(std::string_view name, const OrderedJson& payload) { emit_all(name, payload.dump()); }
    void emit_to(std::string_view label, std::string_view name, const Json& payload) {
        emit_to(label, name, payload.dump());
    }
};

} // namespace kr
