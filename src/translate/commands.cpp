/*
 * Registers the translation commands and copy_text in the application's command table. A handler
 * reads its arguments, calls the platform or the clipboard writer, and answers through the
 * invocation's responder on every path. Argument errors are rejected as messages, while platform
 * errors are rejected as JSON objects with a code and a detail.
 */
#include "translate/commands.h"

#include "base/json_errors.h"
#include "clipboard/clipboard_writer.h"
#include "lib/application.h"
#include "lib/args.h"
#include "translate/bridge_binding.h"

namespace kr {
namespace {

struct Pair {
    std::string from, to;
};

// pairs: a list of [from, to] lists of two texts.
Result<std::vector<Pair>> read_pairs(const Json& v) {
    if (!v.is_array()) return fail(json_errors::invalid_type(v, "a sequence"));
    std::vector<Pair> pairs;
    for (const auto& p : v) {
        if (!p.is_array()) return fail(json_errors::invalid_type(p, "a tuple of size 2"));
        // The length is checked before the types of the sides, so [["en"]] reports an invalid
        // length of 1. One bad entry refuses the whole list.
        if (p.size() != 2) return fail(json_errors::invalid_length(p.size(), "a tuple of size 2"));
        for (const auto& side : p)
            if (!side.is_string()) return fail(json_errors::invalid_type(side, "a string"));
        pairs.push_back({p[0].get<std::string>(), p[1].get<std::string>()});
    }
    return pairs;
}

} // namespace

// Registration stops at the first failure and returns it; commands added before that are not
// removed here. The handlers capture the platform by reference, so it must outlive them.
Result<void> register_translate_commands(Application& app) {
    auto& reg = app.commands();
    auto& platform = app.platform();
    if (auto r = reg.add({"translate_local", CommandKind::Async, Owner::Text}, [&platform](Invoke&& inv) {
            Args args(inv);
            auto got = args.required_strings({"text", "from", "to", "alt"});
            if (!got) return inv.responder.reject_message(got.error());
            auto& [text, from, to, alt] = *got;
            // A refusal by the bridge, such as sameLanguage, arrives as a result with ok false and
            // therefore resolves. Rejection is left for a bridge that is not loaded or a malformed
            // reply.
            auto result = platform.translate_on_device(text, from, to, alt);
            if (!result) return inv.responder.reject(result.error().to_json());
            inv.responder.resolve(local_translation_json(*result));
        });
        !r)
        return r;
    if (auto r = reg.add({"translate_status", CommandKind::Async, Owner::Text}, [&platform](Invoke&& inv) {
            Args args(inv);
            auto raw = args.required<Json>("pairs");
            if (!raw) return inv.responder.reject_message(raw.error());
            auto pairs = read_pairs(*raw);
            if (!pairs) return inv.responder.reject_message(invalid_args("pairs", "translate_status", pairs.error()));
            Json words = Json::array();
            // Pairs are asked one after another, so their blocking times add up. The words keep
            // the order of the pairs, and an empty list gives an empty array.
            for (const auto& p : *pairs)
                words.push_back(std::string(pair_status_word(platform.translation_pair_status(p.from, p.to))));
            inv.responder.resolve(words);
        });
        !r)
        return r;
    // Registered as Sync, unlike the others, because the clipboard is written through GTK, which
    // belongs to the main thread.
    if (auto r = reg.add({"copy_text", CommandKind::Sync, Owner::Text}, [](Invoke&& inv) {
            auto text = Args(inv).required<std::string>("text");
            if (!text) return inv.responder.reject_message(text.error());
            if (auto written = write_clipboard_text(std::move(*text)); !written)
                return inv.responder.reject_message(written.error());
            inv.responder.resolve_null();
        });
        !r)
        return r;
    return reg.add({"translate_prepare", CommandKind::Async, Owner::Text}, [&platform](Invoke&& inv) {
        Args args(inv);
        auto got = args.required_strings({"from", "to", "title", "message"});
        if (!got) return inv.responder.reject_message(got.error());
        auto& [from, to, title, message] = *got;
        auto result = platform.prepare_translation(from, to, title, message);
        if (!result) return inv.responder.reject(result.error().to_json());
        inv.responder.resolve_null();
    });
}

} // namespace kr
