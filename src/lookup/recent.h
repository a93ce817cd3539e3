#pragma once
// The recent look-ups: the last 50 words the panel page reported, newest first, in the store "recent.json"
// under "recent". The status-bar menu reads them afresh at every build.
#include "base/json.h"
#include "base/result.h"

#include <string>
#include <vector>

namespace kr {

class Application;
class KvStore;

// One remembered look-up; the texts are the panel page's.
struct Recent {
    std::string plugin;
    std::string word;
    std::string brief;
};

inline constexpr std::size_t kRecentLimit = 50;

// One entry: an object with the three texts (other keys ignored) or a three-text array (plugin, word, brief).
// The error names the problem in the argument reader's words.
Result<Recent> read_recent(const Json& value);

// The list under "recent"; empty when the store cannot be opened, the key is missing or the value is not an
// array of valid entries (one bad entry empties it all). Any thread.
std::vector<Recent> load_recent_lookups();
std::vector<Recent> load_recent_lookups(const KvStore& store);

// Adds one look-up: a blank word is ignored; an entry of the same plugin and word (byte for byte) moves to
// the front with the new brief; 50 are kept. A stored value that cannot be read is kept aside beside the
// store before it is replaced. Rebuilds the status-bar menu after a change. Any thread.
void recent_add(Application& app, const Recent& item);
// The list change alone, on a store the caller holds; false when nothing changed (blank word).
bool recent_add_to(KvStore& store, const Recent& item);

} // namespace kr
