#pragma once
// The pin action: whatever the clipboard holds becomes an image pin or a text card; an empty clipboard is
// reported in the look-up panel. Also the RTF to HTML conversion the card's HTML may come from.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace kr {

class Application;

inline constexpr std::size_t kCardTextLimit = 20'000;
inline constexpr std::size_t kCardHtmlLimit = 200'000;
// How long the action waits for the HTML (and the RTF conversion) before it makes the card without.
inline constexpr auto kHtmlWait = std::chrono::seconds(2);

// The first `limit` code points of a UTF-8 text; a cut never splits one.
std::string cut_code_points(std::string text, std::size_t limit);

// True when the text holds only white space (or nothing).
bool blank_text(const std::string& text);

// RTF converted by `unrtf` (no shell; the RTF on its standard input; pictures never written). None when the
// program is missing, fails, takes longer than `limit`, writes more than 8 MiB or writes no valid UTF-8.
std::optional<std::string> rtf_to_html(const std::string& rtf,
                                       std::chrono::milliseconds limit = std::chrono::seconds(2));

// The action's body; runs on a thread of its own and blocks it.
void pin_from_clipboard(Application& app);

} // namespace kr
