// Fuzz target for the library's request decoder (recorder, camera and conversion requests): any bytes must
// decode or be refused without a crash, and a decoded request must come back unchanged through the reply
// writer.
#include "reply.h"
#include "request.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size); // a C string ends at the first NUL
    auto request = cvm::decode_request(text.c_str());
    if (!request)
        return 0;
    for (const char* key : {"kind", "path", "x", "fps", "segment", "mic", "look", "input", "height", ""}) {
        auto t = cvm::text_field(*request, key);
        auto i = cvm::integer_field(*request, key);
        auto n = cvm::number_field(*request, key);
        auto f = cvm::flag_field(*request, key);
        if (i && !n)
            std::abort(); // every integer is a number
        if ((t ? 1 : 0) + (n ? 1 : 0) + (f ? 1 : 0) > 1)
            std::abort();
    }
    cvm::has_fields(*request,
                    {{"kind", cvm::Field::Text}, {"x", cvm::Field::Number}, {"mic", cvm::Field::Flag}});
    char* written = cvm::make_reply(*request);
    if (!written)
        return 0;
    auto again = cvm::decode_request(written);
    std::free(written);
    if (!again || *again != *request)
        std::abort();
    return 0;
}
