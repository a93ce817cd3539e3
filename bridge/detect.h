#pragma once
#include <string>

namespace cvb {

// The language of a text as an identifier ("en", "zh-Hans", "zh-Hant"), or "" when it cannot be told
// reliably. Runs on the calling thread.
std::string detect_language(const std::string& text);

} // namespace cvb
