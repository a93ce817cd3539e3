// Subtitle bytes to text; on its own (GLib and ICU only) so the fuzz target builds it alone.
#include "video/subtitle_text.h"

#include <glib.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include <memory>
#include <optional>

namespace kr {
namespace {

std::string valid_utf8(std::string_view bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::string decode_utf16(std::string_view bytes, bool little) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2; // an odd last byte is dropped
    auto unit = [&](std::size_t i) -> char16_t {
        auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
        return little ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    };
    for (std::size_t i = 0; i < units; ++i) {
        char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char16_t low = unit(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                ++i;
                continue;
            }
        }
        put_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
    }
    return out;
}

// Subtitles from before UTF-8 took over come in the legacy encoding of their language (GBK, Big5,
// Shift-JIS, Windows-1252, ...), or in UTF-16 without a mark: ICU guesses which from the bytes.
std::optional<std::string> decode_detected(std::string_view bytes) {
    // A sample is enough to tell, and keeps the guess quick on files of megabytes.
    constexpr std::size_t kSample = 256 * 1024;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&status), ucsdet_close);
    if (U_FAILURE(status))
        return std::nullopt;
    std::string_view sample = bytes.substr(0, kSample);
    ucsdet_setText(det.get(), sample.data(), static_cast<int32_t>(sample.size()), &status);
    const UCharsetMatch* match = ucsdet_detect(det.get(), &status);
    if (U_FAILURE(status) || !match)
        return std::nullopt;
    // Below this ICU is guessing (a few stray bytes in UTF-8 text, a line too short to tell): those bytes
    // are better shown as replaced than the whole file as the wrong script.
    constexpr int32_t kSure = 20;
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || !name || std::string_view(name) == "UTF-8" ||
        ucsdet_getConfidence(match, &status) < kSure || U_FAILURE(status))
        return std::nullopt;
    // ICU names GBK text GB18030, which reads both.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> from(ucnv_open(name, &status), ucnv_close);
    if (U_FAILURE(status))
        return std::nullopt;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> to(ucnv_open("UTF-8", &status), ucnv_close);
    if (U_FAILURE(status))
        return std::nullopt;
    // At most 4 bytes of UTF-8 per input byte (a UTF-16 unit or a single legacy byte).
    std::string out(bytes.size() * 4 + 16, '\0');
    char* target = out.data();
    const char* source = bytes.data();
    ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source, bytes.data() + bytes.size(),
                   nullptr, nullptr, nullptr, nullptr, true, true, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(target - out.data()));
    return valid_utf8(out);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view head) {
    return s.size() >= head.size() &&
           g_ascii_strncasecmp(s.data(), head.data(), head.size()) == 0;
}

} // namespace

std::string styled_to_srt(std::string_view text) {
    std::string out;
    bool events = false;
    // The fields of an event line; the text is the last and may hold commas. ASS's usual order until a
    // Format line says otherwise.
    std::size_t fields = 10, start_at = 1, end_at = 2, text_at = 9;
    int n = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = trimmed(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.starts_with('[')) {
            events = starts_with_nocase(line, "[events]");
            continue;
        }
        if (!events)
            continue;
        if (starts_with_nocase(line, "format:")) {
            std::string_view rest = line.substr(7);
            std::size_t i = 0;
            fields = 0;
            while (true) {
                const auto comma = rest.find(',');
                std::string_view name = trimmed(rest.substr(0, comma));
                if (g_ascii_strncasecmp(name.data(), "start", 5) == 0 && name.size() == 5)
                    start_at = i;
                else if (g_ascii_strncasecmp(name.data(), "end", 3) == 0 && name.size() == 3)
                    end_at = i;
                else if (g_ascii_strncasecmp(name.data(), "text", 4) == 0 && name.size() == 4)
                    text_at = i;
                ++i;
                if (comma == std::string_view::npos)
                    break;
                rest = rest.substr(comma + 1);
            }
            fields = i;
            continue;
        }
        if (!starts_with_nocase(line, "dialogue:") || fields == 0 || text_at + 1 != fields)
            continue;
        std::string_view rest = line.substr(9);
        std::string_view start, end, body;
        bool whole = true;
        for (std::size_t i = 0; i < fields; ++i) {
            if (i + 1 == fields) {
                body = rest;
                break;
            }
            const auto comma = rest.find(',');
            if (comma == std::string_view::npos) {
                whole = false;
                break;
            }
            std::string_view field = trimmed(rest.substr(0, comma));
            if (i == start_at)
                start = field;
            if (i == end_at)
                end = field;
            rest = rest.substr(comma + 1);
        }
        if (!whole || start.empty() || end.empty())
            continue;
        std::string cue;
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == 'N' || body[i + 1] == 'n')) {
                cue += '\n';
                ++i;
            } else if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == 'h') {
                cue += ' ';
                ++i;
            } else {
                cue += body[i];
            }
        }
        out += std::to_string(++n) + "\n" + std::string(start) + " --> " + std::string(end) + "\n" + cue + "\n\n";
    }
    return out;
}

std::string decode_subtitle_bytes(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return valid_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE"))
        return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF"))
        return decode_utf16(bytes.substr(2), false);
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
        return std::string(bytes);
    if (auto text = decode_detected(bytes))
        return *text;
    return valid_utf8(bytes);
}

} // namespace kr
