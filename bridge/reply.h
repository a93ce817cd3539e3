#pragma once
// How texts cross the C boundary: arguments in (null is empty, bad UTF-8 becomes U+FFFD) and JSON replies out
// (compact, in a block from the C allocator that only cv_free releases).
#include "base/utf8_repair.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cvb {

// The caller's NUL-terminated text; null reads as "".
std::string read_text(const char* text);
using kr::repair_utf8;
// The reply as a malloc'd NUL-terminated text; "{}" when it cannot be written. Null only when memory is out.
char* make_reply(const nlohmann::json& reply) noexcept;
char* copy_text(std::string_view text) noexcept;

} // namespace cvb
