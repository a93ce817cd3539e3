// Fuzz target of the service path rule: a path the rule lets through must not reach a sign-in path once the
// service reads it the most generous way (every escape decoded, backslashes as slashes, ";" parameters
// dropped, repeated slashes merged, dot segments removed, the first segment in any case). The same check
// replays the seed corpus in the unit tests.
#include "account/api_path.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kr::account {

std::string served_path(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            decoded += char(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i] == '\\' ? '/' : path[i];
        }
    }
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= decoded.size()) {
        std::size_t slash = decoded.find('/', at);
        if (slash == std::string::npos)
            slash = decoded.size();
        std::string segment = decoded.substr(at, slash - at);
        segment = segment.substr(0, segment.find(';'));
        if (segment == "..") {
            if (!out.empty())
                out.pop_back();
        } else if (!segment.empty() && segment != ".") {
            out.push_back(segment);
        }
        at = slash + 1;
    }
    std::string served;
    for (const auto& s : out)
        served += "/" + s;
    if (served.empty() || decoded.ends_with('/'))
        served += "/";
    return served;
}

std::string check_api_path_bytes(std::string_view bytes) {
    if (api_path_refused(bytes))
        return "";
    std::string served = served_path(bytes);
    for (auto& c : served)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (served.starts_with("/auth/"))
        return "let through a path the service reads as " + served;
    return "";
}

} // namespace kr::account

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem =
        kr::account::check_api_path_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
