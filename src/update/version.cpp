/*
 * Parses, prints and compares semantic versions. Parsing cuts the text from the right, first the
 * build part, then the pre-release part, and then requires exactly three numbers; a failure at any
 * step quotes the whole input. Comparison goes through the numbers and then the pre-release
 * identifiers, and it relies on parsing having refused leading zeros.
 */
#include "update/version.h"

#include <charconv>

namespace kr::update {
namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, which lets parse_number refuse "1..3" without a check of its own.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view whole) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return fail("invalid version \"" + std::string(whole) + "\"");
    std::uint64_t n = 0;
    // Digits alone are not enough: 99999999999999999999 does not fit in 64 bits and is refused
    // here.
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return fail("invalid version \"" + std::string(whole) + "\"");
    return n;
}

// With numeric_rule set, "01" is refused, as pre-release parts need; build parts leave it off, so
// "007" passes and keeps its zeros.
Result<std::vector<std::string>> parse_idents(std::string_view s, bool numeric_rule, std::string_view whole) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty())
            return fail("invalid version \"" + std::string(whole) + "\"");
        for (char c : id)
            if (!is_ident_char(c))
                return fail("invalid version \"" + std::string(whole) + "\"");
        if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("invalid version \"" + std::string(whole) + "\"");
        out.emplace_back(id);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // An empty result marks the first part, which works because parsed identifiers are not
        // empty.
        if (!out.empty())
            out += '.';
        out += p;
    }
    return out;
}

// Numbers compare by value, so "2" sorts before "10"; a number sorts before a word, and words
// compare as text.
std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // No leading zeros, so a longer numeric identifier is the larger one; no overflow possible.
        if (a.size() != b.size())
            return a.size() <=> b.size();
        return a <=> b;
    }
    if (an != bn)
        return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a <=> b;
}

} // namespace

Result<SemVer> parse_semver(std::string_view text) {
    std::string_view rest = text;
    SemVer v;
    // The build part goes first because it may contain a dash: in "1.0.0+a-b" that dash starts no
    // pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = parse_idents(rest.substr(plus + 1), false, text);
        if (!build)
            return fail(build.error());
        v.build = std::move(*build);
        rest = rest.substr(0, plus);
    }
    // Cuts at the first dash; later ones belong to the identifiers, as in "alpha-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = parse_idents(rest.substr(dash + 1), true, text);
        if (!pre)
            return fail(pre.error());
        v.pre = std::move(*pre);
        rest = rest.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        bool last = i == 2;
        if (last != (dot == std::string_view::npos))
            return fail("invalid version \"" + std::string(text) + "\"");
        auto n = parse_number(rest.substr(0, dot), text);
        if (!n)
            return fail(n.error());
        *fields[i] = *n;
        if (!last)
            rest = rest.substr(dot + 1);
    }
    return v;
}

std::string to_string(const SemVer& v) {
    std::string out = std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
    if (!v.pre.empty())
        out += '-' + join(v.pre);
    if (!v.build.empty())
        out += '+' + join(v.build);
    return out;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // With equal numbers, the side without a pre-release part is the higher one.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (auto c = compare_ident(a.pre[i], b.pre[i]); c != 0)
            return c;
    // When all shared identifiers match, the longer list wins: "rc.1.1" is above "rc.1".
    return a.pre.size() <=> b.pre.size();
}

bool version_newer(const SemVer& running, const SemVer& candidate) {
    return compare_precedence(candidate, running) > 0;
}

} // namespace kr::update
