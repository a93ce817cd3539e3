#pragma once
#include <string>
#include <string_view>

namespace kr {

// The file's bytes as text: a UTF-8 mark is dropped, UTF-16 marks (LE and BE) select UTF-16 with an odd last
// byte dropped; bytes that are not UTF-8 are read in the encoding they look like (legacy Chinese, Japanese,
// Korean and Western ones, UTF-16 without a mark); anything malformed becomes U+FFFD. Always valid UTF-8.
std::string decode_subtitle_bytes(std::string_view bytes);

} // namespace kr
