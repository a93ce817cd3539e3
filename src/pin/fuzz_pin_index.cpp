// Fuzz target for the pins index reader: arbitrary bytes must never crash it, and every list that reads
// must come back unchanged through the written form (which must itself read). The same check replays the
// seed corpus in the unit tests.
#include "pin/pin_index.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kr {

std::string check_pin_index_bytes(std::string_view bytes) {
    auto items = read_pin_items(bytes);
    if (!items)
        return "";
    const std::string written = pin_items_json(*items);
    auto back = read_pin_items(written);
    if (!back)
        return "the written form does not read: " + back.error();
    if (back->size() != items->size())
        return "the written form lost records";
    for (std::size_t i = 0; i < items->size(); ++i) {
        PinItem want = (*items)[i];
        if (!(want.scale == want.scale) || want.scale - want.scale != 0)
            want.scale = 1; // not finite: written as 1
        // Text that is not UTF-8 is written with U+FFFD; compare only what must survive.
        const PinItem& got = (*back)[i];
        if (got.w != want.w || got.h != want.h || got.at != want.at ||
            got.text.has_value() != want.text.has_value() || got.html.has_value() != want.html.has_value())
            return "record " + std::to_string(i) + " changed";
        if (!(got.scale == want.scale))
            return "record " + std::to_string(i) + " changed its scale";
    }
    return "";
}

} // namespace kr

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem =
        kr::check_pin_index_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!problem.empty())
        __builtin_trap();
    return 0;
}
