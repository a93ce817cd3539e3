// Fuzz target of the media server's request reader: any head parses or is refused, a parsed target decodes or
// is refused, and a range that reads lies inside the file. The same check replays the seed corpus in the unit
// tests.
#include "video/media_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kr {

std::string check_media_request_bytes(std::string_view bytes) {
    MediaRequest r;
    if (!parse_media_request(bytes, r))
        return "";
    if (r.method.find(' ') != std::string::npos || r.target.find(' ') != std::string::npos)
        return "a request line part holds a space";
    std::string path;
    (void)percent_decode(r.target, path);
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{1} << 40}) {
        std::uint64_t first = 0, last = 0;
        if (parse_byte_range(r.range, size, first, last) && !(first <= last && last < size))
            return "range " + r.range + " read as " + std::to_string(first) + "-" + std::to_string(last) +
                   " of " + std::to_string(size);
    }
    return "";
}

} // namespace kr

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem =
        kr::check_media_request_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
