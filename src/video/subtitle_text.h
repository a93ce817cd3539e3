#pragma once
#include <string>
#include <string_view>

namespace kr {

// The file's bytes as text: a UTF-8 mark is dropped, UTF-16 marks (LE and BE) select UTF-16 with an odd last
// byte dropped; bytes that are not UTF-8 are read in the encoding they look like (legacy Chinese, Japanese,
// Korean and Western ones, UTF-16 without a mark); anything malformed becomes U+FFFD. Always valid UTF-8.
std::string decode_subtitle_bytes(std::string_view bytes);

// The dialogue lines of a styled (ASS/SSA) subtitle as SRT text: each "Dialogue:" event of the [Events]
// section, with its start, end and text read by the section's Format line, in file order. Line breaks (\N,
// \n) become line feeds and hard spaces (\h) spaces; the override blocks stay for the page to remove.
std::string styled_to_srt(std::string_view text);

} // namespace kr
