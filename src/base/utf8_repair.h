#pragma once
// Text that must be UTF-8 (arguments of the two shared libraries, replies): every byte sequence that is not
// UTF-8 becomes U+FFFD, the longest valid prefix of a broken sequence counting as one, as Unicode recommends.
// No dependencies, so both libraries link it alone.
#include <string>
#include <string_view>

namespace kr {

std::string repair_utf8(std::string_view bytes);

} // namespace kr
