// libFuzzer target: the mode-line reader and the translate export with arbitrary arguments. The data folders
// point at an empty place, so no pair is found and nothing is spawned: what is exercised is argument reading,
// language detection and parsing, the reply writer and the failure paths.
#include "modes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" char* cv_translate(const char*, const char*, const char*, const char*);
extern "C" std::int32_t cv_translate_status(const char*, const char*);
extern "C" void cv_free(char*);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("XDG_DATA_HOME", "/nonexistent-kr-fuzz", 1);
    setenv("XDG_DATA_DIRS", "/nonexistent-kr-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        (void)cvb::parse_mode_line(input);
        (void)cvb::mode_from_name(input);
        return 0;
    }
    // Four texts separated by NUL; missing ones are null pointers.
    std::vector<std::string> parts(1);
    for (char c : input) {
        if (c == '\0' && parts.size() < 4) parts.emplace_back();
        else parts.back() += c;
    }
    auto arg = [&](std::size_t i) { return i < parts.size() ? parts[i].c_str() : nullptr; };
    char* reply = cv_translate(arg(0), arg(1), arg(2), arg(3));
    if (!reply || reply[0] != '{') std::abort();
    cv_free(reply);
    if (data[0] & 2) (void)cv_translate_status(arg(1), arg(2));
    return 0;
}
