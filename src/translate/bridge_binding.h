#pragma once
// The program's side of the translation bridge: its replies read into values, and the three platform operations
// on top of it. Every call blocks (translation up to 60 s, status up to 10 s a pair, preparation while its
// window is open): call them from the task pool, never from the main thread, which the bridge needs.
#include "platform/linux/libraries.h"
#include "platform/platform.h"

#include <string>
#include <string_view>

namespace kr {

// Pair availability as the pages name it.
enum class PairStatus : std::uint8_t { Installed = 0, Supported = 1, Unsupported = 2, Unavailable = 3 };
std::string_view pair_status_word(int status);

// A text for the bridge: interior NUL bytes removed, so the library sees the whole text.
std::string bridge_text(std::string_view text);
// A reply of the bridge, released with its free entry: null or text that is not JSON reads as
// {"ok":false,"code":"failed"}.
Json read_bridge_reply(const BridgeApi& api, char* reply);

// `api` is the loaded bridge or null (not loaded).
PResult<LocalTranslation> translate_with_bridge(const BridgeApi* api, const std::string& text, const std::string& from,
                                                const std::string& to, const std::string& alt);
int pair_status_with_bridge(const BridgeApi* api, const std::string& from, const std::string& to);
PResult<void> prepare_with_bridge(const BridgeApi* api, const std::string& from, const std::string& to,
                                  const std::string& title, const std::string& message);

// {"ok","text","from","to","code"}, absent values as null.
OrderedJson local_translation_json(const LocalTranslation& t);

} // namespace kr
