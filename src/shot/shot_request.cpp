/*
 * Turns a finished shot's raw request into an image plus a parsed box, and places that box on the
 * screen. parse_shot_request takes the header text, which is blanked when it holds bytes outside
 * visible ASCII, and gives it to Reader, a one-pass recursive-descent parser whose cursor, line
 * and column move together. The first problem ends the reading and travels up as a message with
 * its position. A parsed box is still just numbers: box_to_screen checks it against the open
 * session under the session lock, and on a match adds the display's corner and stores the result
 * as the last region.
 */
#include "shot/shot_request.h"

#include "base/json_errors.h"
#include "lib/application.h"
#include "snip/snip_state.h"

#include <array>
#include <cctype>

namespace kr {
namespace {

namespace je = json_errors;

// A small reader for the box header that words its errors like the pages' JSON reader, with positions.
class Reader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader. One reader reads one text:
    // nothing resets the position.
    explicit Reader(std::string_view text) : m_text(text) {}

    // Picks the parser by the first character after white space, then insists that nothing but
    // white space follows the value. Blank text fails before any peek.
    Result<BoxAt> read() {
        ws();
        Result<BoxAt> box = fail(std::string());
        if (eof())
            return error("EOF while parsing a value");
        if (peek() == '{')
            box = object();
        else if (peek() == '[')
            box = array();
        else {
            // Text that opens with neither brace nor bracket is still read as a whole value, so
            // that a syntax error wins over the type error: `box` gives "expected value", while
            // `5` gives "invalid type" with the column after the digit.
            auto v = value();
            if (!v)
                return fail(v.error());
            return error(je::invalid_type(*v, "struct BoxAt"));
        }
        if (!box)
            return box;
        ws();
        if (!eof())
            return error("trailing characters");
        return box;
    }

private:
    // The order matters in three places: it is the order of the values in the array form, field
    // picks type and slot by it, and the first missing name in it is the one reported.
    static constexpr std::array<std::string_view, 6> kFields{"i", "seq", "x", "y", "w", "h"};

    bool eof() const { return m_pos >= m_text.size(); }
    // Needs !eof(): the view's index operator checks no bounds.
    char peek() const { return m_text[m_pos]; }
    // The one place that moves the cursor, so line and column stay in step with it. The column
    // counts the bytes consumed on the current line: 0 before the first, and 0 again right after a
    // line feed.
    void bump() {
        if (m_text[m_pos] == '\n') {
            ++m_line;
            m_col = 0;
        } else {
            ++m_col;
        }
        ++m_pos;
    }
    void ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            bump();
    }
    // The position is the cursor's at the time of the call, so whether a caller bumps first
    // decides the column. T can't be deduced from the arguments; it defaults to BoxAt for read,
    // object and array, and the others name theirs.
    template <class T = BoxAt>
    Result<T> error(const std::string& what) const {
        return fail(what + " at line " + std::to_string(m_line) + " column " + std::to_string(m_col));
    }

    // One field's value, checked for its type.
    Result<void> field(std::size_t index, BoxAt& box) {
        // The value is read whole before its type is checked, so a type error's column lies just
        // after it: `[1.5` puts it at 4.
        auto v = value();
        if (!v)
            return fail(v.error());
        if (index < 2) {
            const char* expected = index == 0 ? "usize" : "u64";
            if (v->is_number_unsigned()) {
                (index == 0 ? box.i : box.seq) = v->get<std::uint64_t>();
                return {};
            }
            // is_number_integer is true for unsigned numbers too, so this must come after the
            // unsigned test; what is left here is signed, such as -1. An integer above the 64-bit
            // range is parsed as a float and falls to the type error below.
            if (v->is_number_integer())
                return error<void>(je::invalid_value(*v, expected));
            return error<void>(je::invalid_type(*v, expected));
        }
        if (!v->is_number())
            return error<void>(je::invalid_type(*v, "f64"));
        // Indexes 2 to 5 are the doubles: `w` is index 4 and so lands in slots[2]. Integers are
        // accepted and converted.
        double* slots[] = {&box.x, &box.y, &box.w, &box.h};
        *slots[index - 2] = v->get<double>();
        return {};
    }

    // Called with the cursor on the opening brace. Known keys go through field, unknown ones
    // through value, which checks their syntax before the result is dropped.
    Result<BoxAt> object() {
        bump(); // {
        BoxAt box;
        // Marks the known keys met so far, both to refuse a repeat and to find what is missing at
        // the end. Repeats of unknown keys pass.
        std::array<bool, 6> seen{};
        ws();
        // `{}` must be handled ahead of the loop, which demands a key on entry. For the same
        // reason a comma before the closing brace fails with "key must be a string".
        if (!eof() && peek() == '}') {
            bump();
        } else {
            while (true) {
                ws();
                if (eof())
                    return error("EOF while parsing an object");
                if (peek() != '"')
                    return error("key must be a string");
                auto key = string();
                if (!key)
                    return fail(key.error());
                ws();
                if (eof())
                    return error("EOF while parsing an object");
                if (peek() != ':')
                    return error("expected `:`");
                bump();
                ws();
                std::size_t index = kFields.size();
                for (std::size_t k = 0; k < kFields.size(); ++k)
                    if (*key == kFields[k])
                        index = k;
                if (index < kFields.size()) {
                    // Refused once the colon is consumed and before the second value is read, so
                    // the column points just after the colon.
                    if (seen[index])
                        return error("duplicate field `" + *key + "`");
                    seen[index] = true;
                    if (auto f = field(index, box); !f)
                        return fail(f.error());
                } else if (auto skipped = value(); !skipped) {
                    return fail(skipped.error());
                }
                ws();
                if (eof())
                    return error("EOF while parsing an object");
                if (peek() == ',') {
                    bump();
                    continue;
                }
                if (peek() == '}') {
                    bump();
                    break;
                }
                return error("expected `,` or `}`");
            }
        }
        // Runs after the closing brace, for the empty object too: `{}` reports `i` at column 2.
        for (std::size_t k = 0; k < kFields.size(); ++k)
            if (!seen[k])
                return error(je::missing_field(kFields[k]));
        return box;
    }

    // Called with the cursor on the opening bracket. The values have no names here, so their
    // position picks the field.
    Result<BoxAt> array() {
        bump(); // [
        BoxAt box;
        std::size_t count = 0;
        ws();
        if (!eof() && peek() == ']') {
            bump();
            return error(je::invalid_length(0, "struct BoxAt with 6 elements"));
        }
        while (true) {
            ws();
            // Values past the sixth are still parsed and counted instead of failing at once, so
            // that the error can give the full length: seven values report 7, with the column
            // after the bracket.
            if (count < kFields.size()) {
                if (auto f = field(count, box); !f)
                    return fail(f.error());
            } else if (auto extra = value(); !extra) {
                return fail(extra.error());
            }
            ++count;
            ws();
            if (eof())
                return error("EOF while parsing a list");
            // A value must follow the comma: `[2,]` fails inside value with "expected value".
            if (peek() == ',') {
                bump();
                continue;
            }
            if (peek() == ']') {
                bump();
                break;
            }
            return error("expected `,` or `]`");
        }
        if (count < kFields.size())
            return error(je::invalid_length(count, "struct BoxAt with 6 elements"));
        if (count > kFields.size())
            return error(je::invalid_length(count, "fewer elements in array"));
        return box;
    }

    // Called with the cursor on the opening quote; returns the text up to the closing one, with
    // escapes resolved.
    Result<std::string> string() {
        bump(); // "
        std::string out;
        while (true) {
            if (eof())
                return error<std::string>("EOF while parsing a string");
            char c = peek();
            bump();
            if (c == '"')
                return out;
            // A raw control character is illegal inside a JSON string. The cast matters where char
            // is signed: bytes from 0x80 up would be negative and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return error<std::string>("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (eof())
                return error<std::string>("EOF while parsing a string");
            char e = peek();
            bump();
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                // The box has ASCII keys only; an escaped code unit is kept as a placeholder.
                for (int k = 0; k < 4; ++k) {
                    if (eof())
                        return error<std::string>("EOF while parsing a string");
                    if (!std::isxdigit(static_cast<unsigned char>(peek())))
                        return error<std::string>("invalid escape");
                    bump();
                }
                out += '?';
                break;
            default: return error<std::string>("invalid escape");
            }
        }
    }

    // Walks the JSON number grammar by hand to find where the number ends and to keep the position
    // right, then lets Json convert exactly that slice.
    Result<Json> number() {
        const std::size_t start = m_pos;
        if (peek() == '-')
            bump();
        auto digits = [&] {
            std::size_t n = 0;
            while (!eof() && std::isdigit(static_cast<unsigned char>(peek()))) {
                bump();
                ++n;
            }
            return n;
        };
        if (eof() || !std::isdigit(static_cast<unsigned char>(peek())))
            return error<Json>("invalid number");
        // A leading zero stands alone: in `01` the number ends after the 0, and the caller then
        // trips over the 1.
        if (peek() == '0') {
            bump();
        } else {
            digits();
        }
        if (!eof() && peek() == '.') {
            bump();
            if (digits() == 0)
                return error<Json>("invalid number");
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            bump();
            if (!eof() && (peek() == '+' || peek() == '-'))
                bump();
            if (digits() == 0)
                return error<Json>("invalid number");
        }
        // The last argument turns exceptions off, so a number too large for a double, such as
        // 1e999, comes back as discarded.
        Json parsed = Json::parse(m_text.substr(start, m_pos - start), nullptr, false);
        if (parsed.is_discarded())
            return error<Json>("invalid number");
        return parsed;
    }

    // Consumes the word byte by byte, so the column shows how far it was right: as the whole text,
    // `nul` ends with the EOF error at column 3 and `nux` with "expected ident" at column 2.
    Result<Json> literal(std::string_view word, Json v) {
        for (char c : word) {
            if (eof())
                return error<Json>("EOF while parsing a value");
            if (peek() != c)
                return error<Json>("expected ident");
            bump();
        }
        return v;
    }

    // Reads any JSON value. Strings, numbers and literals come back with their value; arrays and
    // objects are checked to their end but come back empty, since the callers need their type at
    // most.
    Result<Json> value() {
        // Bounds the recursion, so deep nesting ends in an error instead of exhausting the stack.
        // The outermost container, read by object or array, isn't counted.
        if (++m_depth > 128)
            return error<Json>("recursion limit exceeded");
        // Lowers the depth on whichever return is taken, so the limit counts nesting and not
        // values: a long flat list under an unknown key stays at two levels.
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{m_depth};
        ws();
        if (eof())
            return error<Json>("EOF while parsing a value");
        const char c = peek();
        if (c == '"') {
            auto s = string();
            if (!s)
                return fail(s.error());
            return Json(*s);
        }
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c)))
            return number();
        if (c == 't')
            return literal("true", true);
        if (c == 'f')
            return literal("false", false);
        if (c == 'n')
            return literal("null", nullptr);
        if (c == '[') {
            bump();
            ws();
            if (!eof() && peek() == ']') {
                bump();
                return Json::array();
            }
            while (true) {
                if (auto v = value(); !v)
                    return v;
                ws();
                if (eof())
                    return error<Json>("EOF while parsing a list");
                if (peek() == ',') {
                    bump();
                    continue;
                }
                if (peek() == ']') {
                    bump();
                    return Json::array();
                }
                return error<Json>("expected `,` or `]`");
            }
        }
        if (c == '{') {
            bump();
            ws();
            if (!eof() && peek() == '}') {
                bump();
                return Json::object();
            }
            while (true) {
                ws();
                if (eof())
                    return error<Json>("EOF while parsing an object");
                if (peek() != '"')
                    return error<Json>("key must be a string");
                if (auto k = string(); !k)
                    return fail(k.error());
                ws();
                if (eof())
                    return error<Json>("EOF while parsing an object");
                if (peek() != ':')
                    return error<Json>("expected `:`");
                bump();
                if (auto v = value(); !v)
                    return v;
                ws();
                if (eof())
                    return error<Json>("EOF while parsing an object");
                if (peek() == ',') {
                    bump();
                    continue;
                }
                if (peek() == '}') {
                    bump();
                    return Json::object();
                }
                return error<Json>("expected `,` or `}`");
            }
        }
        return error<Json>("expected value");
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::size_t m_col = 0;
    int m_depth = 0;
};

// Going through unsigned char puts UTF-8 bytes above 0x7e, where the range test refuses them.
// Empty text passes.
bool visible_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

} // namespace

Result<BoxAt> parse_box_at(std::string_view json) { return Reader(json).read(); }

std::string header_text(const RawBody& body, const std::string& name) {
    const std::string* v = body.header(name);
    if (!v || !visible_ascii(*v))
        return {};
    return *v;
}

Result<ShotRequest> parse_shot_request(const RawBody* body) {
    if (!body)
        return fail(std::string("no image"));
    auto box = parse_box_at(header_text(*body, "x-box"));
    if (!box)
        return fail(box.error());
    // The image is copied out of the const body, and not before the box has proved readable. Its
    // bytes aren't looked at, so an empty image passes.
    return ShotRequest{body->bytes, *box};
}

Rect place_on_display(const Rect& display, const BoxAt& box) {
    return Rect{display.x + box.x, display.y + box.y, box.w, box.h};
}

std::optional<Rect> box_to_screen(Application& app, const BoxAt& box) {
    SnipState& snip = app.states().snip;
    // The session lock, and inside it the last region's: always in this order.
    return snip.session.with([&](SessionSlot& slot) -> std::optional<Rect> {
        // The order of the tests matters: the number is read only from an open session, and the
        // index is compared only with the matching one. With two displays, `i` may be 0 or 1.
        if (!slot.current || slot.current->seq != box.seq || box.i >= slot.current->displays.size())
            return std::nullopt;
        const Rect r = place_on_display(slot.current->displays[box.i].rect, box);
        // Reached just for an accepted box, so a refused one leaves the last region as it was.
        snip.last_region.with([&](std::optional<Rect>& last) { last = r; });
        return r;
    });
}

} // namespace kr
