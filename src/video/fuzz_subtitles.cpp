// libFuzzer target: any bytes decode to valid UTF-8, and a UTF-8 text without a mark decodes to itself; the
// dialogue of styled subtitles read from such text is valid too.
#include "video/subtitle_text.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = kr::decode_subtitle_bytes(bytes);
    // U+0000 from a UTF-16 file is a character like any other; GLib's check refuses it, so it is set aside.
    std::string checked = text;
    for (char& c : checked)
        if (c == '\0')
            c = ' ';
    if (!g_utf8_validate(checked.data(), static_cast<gssize>(checked.size()), nullptr))
        std::abort();
    const bool marked =
        bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    if (!marked && g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) &&
        bytes.find('\0') == std::string_view::npos && text != bytes)
        std::abort();
    // Styled subtitles are cut at ASCII marks only: their dialogue stays valid text.
    const std::string dialogue = kr::styled_to_srt(checked);
    if (!g_utf8_validate(dialogue.data(), static_cast<gssize>(dialogue.size()), nullptr))
        std::abort();
    // UTF-16 never grows beyond three bytes of UTF-8 per unit.
    if (bytes.starts_with("\xFF\xFE") && text.size() > (size / 2) * 3)
        std::abort();
    return 0;
}
