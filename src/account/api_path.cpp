#include "account/api_path.h"

#include <algorithm>
#include <cctype>

namespace kr::account {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The segment without its ";" parameters, which some servers drop before routing.
std::string_view bare(std::string_view segment) { return segment.substr(0, segment.find(';')); }

} // namespace

// The rule judges the path as the service will route it: libcurl removes "." and ".." segments before
// sending, and the service decodes escapes and may ignore case and ";" parameters. So an escape of anything
// that could spell a segment (letters, digits, unreserved marks, "/", the backslash and the ";" that starts parameters) is refused, and so are dot
// segments and the sign-in paths in any case.
bool api_path_refused(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos ||
        path.find("//") != std::string_view::npos || path.find('\\') != std::string_view::npos)
        return true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%')
            continue;
        if (i + 2 >= path.size() || hex_digit(path[i + 1]) < 0 || hex_digit(path[i + 2]) < 0)
            return true;
        const char c = char(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
        if (std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~/\\;").find(c) != std::string_view::npos)
            return true;
    }
    std::string_view rest = path.substr(1);
    for (bool first = true;; first = false) {
        const auto slash = rest.find('/');
        const std::string_view segment = bare(rest.substr(0, slash));
        // An empty segment before another is a "//" once the parameters are gone, which servers merge.
        if (segment == "." || (segment.empty() && slash != std::string_view::npos))
            return true;
        if (first && slash != std::string_view::npos && segment.size() == 4 &&
            std::equal(segment.begin(), segment.end(), "auth",
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return true;
        if (slash == std::string_view::npos)
            return false;
        rest.remove_prefix(slash + 1);
    }
}

} // namespace kr::account
