#pragma once
// How texts cross the C boundary: arguments in (null is empty, bad UTF-8 becomes U+FFFD) and JSON replies out
// (compact, UTF-8, in a block from the C allocator that only cv_media_free releases).
#include "base/utf8_repair.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace cvm {

// The caller's NUL-terminated text; null reads as "".
std::string read_text(const char* text);
using kr::repair_utf8;
// A malloc'd NUL-terminated copy; null only when memory is out.
char* copy_text(std::string_view text) noexcept;
// The reply as a malloc'd text; `fallback` when it cannot be written (the writers differ: "{}", "[]",
// {"ok":false}). Invalid UTF-8 inside texts is replaced, never a failure.
char* make_reply(const nlohmann::json& reply, std::string_view fallback = "{}") noexcept;
// {"ok":false,"code":"failed: <what>"}, or "{}" when even that cannot be written.
char* failed_reply(std::string_view what) noexcept;

// Never hand back null: the static last resort when memory is out. cv_media_free knows it.
char* never_null(char* reply) noexcept;
bool is_static_reply(const char* reply) noexcept;

} // namespace cvm
