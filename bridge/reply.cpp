/*
 * Repairs incoming C text and copies outgoing text into malloc blocks; make_reply sends both its
 * JSON and its "{}" fallback through copy_text, so null can only mean malloc failed.
 */
#include "reply.h"

#include <cstdlib>
#include <cstring>

namespace cvb {

std::string read_text(const char* text) { return text ? repair_utf8(text) : std::string(); }

char* copy_text(std::string_view text) noexcept {
    auto* block = static_cast<char*>(std::malloc(text.size() + 1));
    if (!block) return nullptr;
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

char* make_reply(const nlohmann::json& reply) noexcept {
    try {
        // The replace handler substitutes invalid UTF-8, where the default one would throw.
        return copy_text(reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (...) {
        return copy_text("{}");
    }
}

} // namespace cvb
