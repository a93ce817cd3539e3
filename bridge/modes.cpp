/*
 * Finds installed Apertium mode files and turns a mode line into argument lists. installed_modes
 * walks the folders from data_dirs in order and keeps files whose names mode_from_name accepts.
 * find_mode then picks one of them for a pair of languages, comparing the same language_key values
 * that mode_from_name stored. parse_mode_line works on the text alone and touches no files.
 */
#include "modes.h"

#include "languages.h"

#include <cstdlib>
#include <set>
#include <system_error>

namespace cvb {
namespace fs = std::filesystem;

namespace {

// Yields at least one part, even for empty input, and keeps empty parts: "a::b" gives "a", "" and
// "b". Callers must weed out the empty ones.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

bool is_code(const std::string& s) {
    if (s.size() < 2 || s.size() > 3) return false;
    for (char c : s)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// Characters a plain (unquoted) word may hold; everything else means shell syntax.
bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '=' || c == '+' || c == ',' || c == '@' || c == '%';
}

} // namespace

// The order is the precedence: installed_modes keeps the first file of a name, so a user's folder
// shadows the system ones.
std::vector<fs::path> data_dirs() {
    std::vector<fs::path> dirs;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
        dirs.emplace_back(home);
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        dirs.emplace_back(fs::path(h) / ".local" / "share");
    }
    const char* sys = std::getenv("XDG_DATA_DIRS");
    // An empty entry would become a path relative to the working directory.
    for (const auto& d : split(sys && *sys ? sys : "/usr/local/share:/usr/share", ':'))
        if (!d.empty()) dirs.emplace_back(d);
    return dirs;
}

std::optional<ModeFile> mode_from_name(const std::string& name) {
    const auto parts = split(name, '-');
    // Exactly one hyphen is allowed: "spa-eng_US" splits into "spa" and "eng_US", and the latter
    // into "eng" and region "US".
    if (parts.size() != 2) return std::nullopt;
    const auto target = split(parts[1], '_');
    if (!is_code(parts[0]) || target.empty() || target.size() > 2 || !is_code(target[0])) return std::nullopt;
    ModeFile m;
    m.name = name;
    m.source_key = language_key(parts[0]);
    m.target_key = language_key(target[0]);
    if (target.size() == 2) {
        // Refuses a trailing underscore, as in "spa-eng_".
        if (target[1].empty()) return std::nullopt;
        m.target_region = target[1];
    }
    return m;
}

std::vector<ModeFile> installed_modes() {
    std::vector<ModeFile> modes;
    std::set<std::string> seen;
    for (const auto& dir : data_dirs()) {
        std::error_code ec;
        fs::directory_iterator it(dir / "apertium" / "modes", ec);
        // A folder that is absent or unreadable is skipped, so the remaining ones still count.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            if (p.extension() != ".mode") continue;
            auto m = mode_from_name(p.stem().string());
            // The name is recorded only once it has parsed, and a repeated name from a later
            // folder is dropped here.
            if (!m || !seen.insert(m->name).second) continue;
            m->path = p;
            modes.push_back(std::move(*m));
        }
    }
    return modes;
}

std::optional<ModeFile> find_mode(const std::vector<ModeFile>& modes, const std::string& source,
                                  const std::string& target) {
    const Language s = parse_language(source), t = parse_language(target);
    if (s.code.empty() || t.code.empty()) return std::nullopt;
    const std::string sk = language_key(s.code), tk = language_key(t.code);
    // Each pointer keeps the first match of its kind. With spa-eng and spa-eng_US installed,
    // target "en-US" picks the variant and "en-GB" the plain pair.
    const ModeFile *exact = nullptr, *plain = nullptr, *any = nullptr;
    for (const auto& m : modes) {
        if (m.source_key != sk || m.target_key != tk) continue;
        if (!t.region.empty() && m.target_region == t.region && !exact) exact = &m;
        if (m.target_region.empty() && !plain) plain = &m;
        if (!any) any = &m;
    }
    const ModeFile* pick = exact ? exact : plain ? plain : any;
    if (!pick) return std::nullopt;
    // Returns a copy, so the result does not depend on the caller's vector staying alive.
    return *pick;
}

std::expected<std::vector<Stage>, std::string> parse_mode_line(const std::string& text) {
    // One line; a final line break is allowed.
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Starts with one empty stage, which is why an empty line ends in the error at the bottom. As
    // an example, "a 'b c' | d $1 $2" gives {"a", "b c"} and {"d", "-n"}.
    std::vector<Stage> stages(1);
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string '' still becomes an argument.
    bool in_word = false;
    auto end_word = [&] {
        if (in_word) stages.back().push_back(word);
        word.clear();
        in_word = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            end_word();
        } else if (c == '|') {
            end_word();
            // Catches a leading "|" and two in a row.
            if (stages.back().empty()) return std::unexpected("empty command in the mode line");
            stages.emplace_back();
        } else if (c == '\'') {
            const auto close = line.find('\'', i + 1);
            if (close == std::string::npos) return std::unexpected("unterminated quote in the mode line");
            // Quoted text joins whatever touches it, as in a shell: a'b c'd is the single word "ab
            // cd".
            word += line.substr(i + 1, close - i - 1);
            in_word = true;
            i = close;
        } else if (c == '$' && !in_word && i + 1 < line.size() && (line[i + 1] == '1' || line[i + 1] == '2') &&
                   (i + 2 == line.size() || line[i + 2] == ' ' || line[i + 2] == '\t' || line[i + 2] == '|')) {
            // Reached only when the placeholder stands alone as a word; "$10" or "x$1" falls
            // through to the refusal, since "$" is no plain character.
            if (line[i + 1] == '1') stages.back().emplace_back("-n");
            // Steps over the digit, which would otherwise start a word of its own.
            ++i;
        } else if (plain_char(c)) {
            word += c;
            in_word = true;
        } else {
            return std::unexpected(std::string("shell syntax in the mode line: '") + c + "'");
        }
    }
    end_word();
    // Catches a trailing "|" as well as a line with no words.
    if (stages.back().empty()) return std::unexpected("empty command in the mode line");
    return stages;
}

} // namespace cvb
