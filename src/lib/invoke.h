#pragma once
// One call from a page: name, calling window, arguments or raw body, and a responder that answers exactly once.
#include "base/json.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kr {

struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> headers; // lower-case names: "x-action", "x-box", "x-stamp"

    [[nodiscard]] const std::string* header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

// Answers the page once. Values travel as JSON text so that replies whose member order matters
// (platform_info, the settings record) reach the page exactly as written. Thread-safe; the first answer wins,
// later ones are dropped. An invoke dropped without an answer is rejected, so a page never waits forever on a
// handler that forgot to answer.
class Responder {
public:
    using Sink = std::function<void(bool ok, std::string json_text)>;

    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    ~Responder();

    // Text that is not valid UTF-8 (a file name, say) is written with U+FFFD rather than failing the answer.
    void resolve(const Json& value) const { resolve_text(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }
    void resolve(const OrderedJson& value) const {
        resolve_text(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    void resolve_null() const { resolve_text("null"); }
    void resolve_text(std::string json_text) const;

    void reject(const Json& value) const { reject_text(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }
    void reject(const OrderedJson& value) const {
        reject_text(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    void reject_message(const std::string& text) const { reject(Json(text)); }
    void reject_text(std::string json_text) const;

    [[nodiscard]] bool answered() const;

private:
    struct State {
        std::atomic<bool> done{false};
        Sink sink;
    };
    void answer(bool ok, std::string text) const;
    std::shared_ptr<State> m_state;
};

struct Invoke {
    std::string command;
    std::string window; // label of the calling window
    std::variant<Json, RawBody> payload = Json::object();
    Responder responder;

    [[nodiscard]] const Json* args() const { return std::get_if<Json>(&payload); }
    [[nodiscard]] const RawBody* body() const { return std::get_if<RawBody>(&payload); }
};

} // namespace kr
