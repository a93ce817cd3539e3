#pragma once
// The few Unicode operations the normaliser needs. A "character" is one Unicode scalar value. Texts that
// reach us are UTF-8; a byte that does not start a well-formed sequence counts as one character of its own
// and is kept as it is, so cutting and trimming never break a text further than it already was.
#include <cstddef>
#include <string>
#include <string_view>

namespace kr::unicode_text {

// Leading and trailing characters with the Unicode White_Space property removed.
std::string_view trim(std::string_view text);

// The first `count` characters (all of the text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

std::size_t char_count(std::string_view text);

// Full Unicode case mappings, independent of the process locale (ß -> SS, K (Kelvin) -> k).
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// "#" followed by exactly six ASCII hexadecimal digits, either case.
bool is_hex_color(std::string_view text);

} // namespace kr::unicode_text
