// Fuzz target of the reply envelope reader and the query encoder: any bytes as a reply body (and, when they
// parse, as a query) must give a value or an ApiError with a message, never a crash or an escaping exception.
#include "service/envelope.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kr::service {

std::string check_envelope_bytes(std::string_view bytes) {
    const TextLookup text = [](std::string_view, std::string_view key) { return std::string(key) + " {status}{code}"; };
    try {
        const long status = bytes.empty() ? 200 : 100 + static_cast<unsigned char>(bytes[0]) * 2;
        auto r = read_envelope(status, bytes, "en", text);
        if (!r) {
            if (r.error().message.empty())
                return "an error without a message";
            if (r.error().code == 0)
                return "an error with code 0";
        }
        if (json_nesting_depth(bytes) <= 64) {
            Json query = Json::parse(bytes, nullptr, false);
            std::string url = with_query("https://api.example/x", query);
            if (url.find_first_of(" \r\n#") != std::string::npos)
                return "a query with a raw space, line break or fragment mark";
            if (!url.starts_with("https://api.example/x"))
                return "a query that changed the address";
        }
    } catch (const std::exception& e) {
        return std::string("an exception escaped: ") + e.what();
    }
    return {};
}

} // namespace kr::service

#ifdef KR_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string problem =
        kr::service::check_envelope_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty()) {
        std::fprintf(stderr, "envelope fuzz: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
#endif
