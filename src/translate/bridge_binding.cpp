/*
 * Hands texts to the loaded translation bridge and turns the JSON strings it returns into values
 * or errors. The LinuxPlatform methods fetch the bridge and pass it to free functions that take it
 * as a pointer, which is how the tests give them a scripted one. Texts pass through bridge_text on
 * the way in, and the replies to translate and prepare come back through read_bridge_reply, which
 * also releases them. Without a bridge, translation and preparation fail as unsupported, while a
 * pair status becomes Unavailable.
 */
#include "translate/bridge_binding.h"

#include "platform/linux/linux_platform.h"

namespace kr {
namespace {

// The bridge is not there: the platform's word for it, kept as the pages know it.
PlatformError not_loaded() { return PlatformError::unsupported("macOS 26"); }

// Has the shape of a bridge refusal, so callers need no separate case for a lost reply: a
// translation resolves with ok false, a preparation fails with the detail "failed".
Json failed_reply() { return Json{{"ok", false}, {"code", "failed"}}; }

// Reads an optional text member; a member of another type is the reader's error.
Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return fail(std::string("invalid type: ") + it->type_name() + ", expected a string for key `" + key + "`");
    return std::optional<std::string>(it->get<std::string>());
}

// A reply with ok false is still read successfully; an error here means that the shape is wrong.
// Members other than the five known ones are ignored.
Result<LocalTranslation> read_local_translation(const Json& reply) {
    if (!reply.is_object()) return fail(std::string("invalid type: ") + reply.type_name() + ", expected an object");
    auto ok = reply.find("ok");
    if (ok == reply.end()) return fail(std::string("missing field `ok`"));
    if (!ok->is_boolean()) return fail(std::string("invalid type: ") + ok->type_name() + ", expected a boolean for key `ok`");
    LocalTranslation t;
    t.ok = ok->get<bool>();
    // Pairs a key with the address of its field in t. The first member of a wrong type ends the
    // reading, and the partly filled t is dropped.
    for (auto [key, field] : {std::pair{"text", &t.text}, {"from", &t.from}, {"to", &t.to}, {"code", &t.code}}) {
        auto v = optional_text(reply, key);
        if (!v) return fail(v.error());
        *field = std::move(*v);
    }
    return t;
}

} // namespace

std::string_view pair_status_word(int status) {
    switch (status) {
    case 0: return "installed";
    case 1: return "supported";
    case 2: return "unsupported";
    default: return "unavailable";
    }
}

std::string bridge_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out += c;
    return out;
}

Json read_bridge_reply(const BridgeApi& api, char* reply) {
    if (!reply) return failed_reply();
    std::string copy(reply);
    // From here on reply is dangling, so the parse must work on the copy.
    api.free(reply);
    // With exceptions off, bad JSON gives a discarded value. Valid JSON of another shape, such as
    // [1], passes through, so callers must check the type.
    Json parsed = Json::parse(copy, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? failed_reply() : parsed;
}

PResult<LocalTranslation> translate_with_bridge(const BridgeApi* api, const std::string& text, const std::string& from,
                                                const std::string& to, const std::string& alt) {
    if (!api) return fail(not_loaded());
    // The cleaned texts are named locals because the bridge receives bare pointers into them,
    // which must stay valid until the call returns.
    const std::string t = bridge_text(text), f = bridge_text(from), o = bridge_text(to), a = bridge_text(alt);
    auto reply = read_bridge_reply(*api, api->translate(t.c_str(), f.c_str(), o.c_str(), a.c_str()));
    auto read = read_local_translation(reply);
    if (!read) return fail(PlatformError::failed(read.error()));
    return *read;
}

int pair_status_with_bridge(const BridgeApi* api, const std::string& from, const std::string& to) {
    if (!api) return static_cast<int>(PairStatus::Unavailable);
    const std::string f = bridge_text(from), t = bridge_text(to);
    const int v = api->translate_status(f.c_str(), t.c_str());
    // The bridge counts the other way round from PairStatus: 2 becomes 0 (installed), 1 stays 1,
    // and 0 becomes 2 (unsupported). Values outside 0 to 2, such as -2 or 7, become Unavailable.
    return v >= 0 && v <= 2 ? 2 - v : static_cast<int>(PairStatus::Unavailable);
}

PResult<void> prepare_with_bridge(const BridgeApi* api, const std::string& from, const std::string& to,
                                  const std::string& title, const std::string& message) {
    if (!api) return fail(not_loaded());
    const std::string f = bridge_text(from), t = bridge_text(to), ti = bridge_text(title), m = bridge_text(message);
    auto reply = read_bridge_reply(*api, api->translate_prepare(f.c_str(), t.c_str(), ti.c_str(), m.c_str()));
    if (reply.is_object()) {
        // Success needs ok to be the boolean true; a missing ok or one of another type falls
        // through to the code.
        if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return {};
        if (auto code = reply.find("code"); code != reply.end() && code->is_string())
            return fail(PlatformError::failed(code->get<std::string>()));
    }
    return fail(PlatformError::failed("failed"));
}

// OrderedJson keeps the order of insertion, so these assignments fix the member order of the text
// the page receives.
OrderedJson local_translation_json(const LocalTranslation& t) {
    auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson j;
    j["ok"] = t.ok;
    j["text"] = opt(t.text);
    j["from"] = opt(t.from);
    j["to"] = opt(t.to);
    j["code"] = opt(t.code);
    return j;
}

PResult<LocalTranslation> LinuxPlatform::translate_on_device(const std::string& text, const std::string& source,
                                                             const std::string& target, const std::string& alt_target) {
    return translate_with_bridge(load_translation_bridge(), text, source, target, alt_target);
}

int LinuxPlatform::translation_pair_status(const std::string& source, const std::string& target) {
    return pair_status_with_bridge(load_translation_bridge(), source, target);
}

PResult<void> LinuxPlatform::prepare_translation(const std::string& source, const std::string& target,
                                                 const std::string& title, const std::string& message) {
    return prepare_with_bridge(load_translation_bridge(), source, target, title, message);
}

} // namespace kr
