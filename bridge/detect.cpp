/*
 * Works out which language a text is in. detect_language asks CLD2 first and, when that gives no
 * reliable language, hands the text to guess_short_text together with the result of
 * session_language. guess_short_text counts letters per script, settles at once the scripts it
 * ties to one language, and has latin_language score Latin text by marker words and letters. The
 * interface language decides cases the text itself leaves open. An empty string means undecided
 * throughout, and the functions keep no state between calls.
 */
#include "detect.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/internal/lang_script.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace cvb {
namespace {

// Code points of valid UTF-8 (the bridge repairs its arguments before this).
template <class Fn>
void each_code_point(std::string_view s, Fn fn) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length: 0xC3 lies below 0xE0, so "é" (C3 A9) takes two
        // bytes and decodes as (0x03 << 6) | 0x29 = 0xE9.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // The bound check keeps a sequence cut off at the end of the view from being read past it.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        fn(cp);
        i += len;
    }
}

// The values index the count array in guess_short_text, with kScripts as its size. Their order
// matters on a tie, where the earlier script wins.
enum Script { Latin, Kana, Hangul, Han, Cyrillic, Greek, Thai, Hebrew, Arabic, kScripts };

int script_of(char32_t c) {
    // 0xD7 and 0xF7 are the signs × and ÷, which sit among the accented letters of this range.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7))
        return Latin;
    if ((c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xFF66 && c <= 0xFF9D)) return Kana;
    if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3131 && c <= 0x318E)) return Hangul;
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF)) return Han;
    if (c >= 0x400 && c <= 0x4FF) return Cyrillic;
    if (c >= 0x370 && c <= 0x3FF) return Greek;
    if (c >= 0xE00 && c <= 0xE7F) return Thai;
    if (c >= 0x590 && c <= 0x5FF) return Hebrew;
    if (c >= 0x600 && c <= 0x6FF) return Arabic;
    // Digits, spaces and punctuation belong to no script here, so they sway no count.
    return -1;
}

int script_of_language(std::string_view lang) {
    static constexpr std::pair<std::string_view, Script> table[] = {
        {"ja", Kana},     {"ko", Hangul},   {"zh", Han},      {"ru", Cyrillic}, {"uk", Cyrillic}, {"bg", Cyrillic},
        {"sr", Cyrillic}, {"be", Cyrillic}, {"mk", Cyrillic}, {"el", Greek},    {"th", Thai},     {"he", Hebrew},
        {"ar", Arabic},   {"fa", Arabic},   {"ur", Arabic}};
    const std::string_view code = lang.substr(0, lang.find('-'));
    // An empty identifier must not reach the Latin default at the end.
    if (code.empty()) return -1;
    for (auto [l, s] : table)
        if (l == code) return s;
    return Latin; // the rest of the interface languages are written in Latin letters
}

// Words that mark a language in a few words of text, lower case.
struct Marks {
    const char* lang;
    std::array<std::string_view, 48> words;
};
// latin_language adds letter scores by fixed position (1 Spanish, 2 French, 3 German), so the rows
// must keep this order. A word may stand in several rows and then scores for each: "was" counts
// for English and German.
constexpr Marks kMarks[] = {
    {"en", {"i", "you", "he", "she", "it", "we", "they", "the", "a", "an", "is", "are", "was", "am", "be", "to",
            "of", "and", "in", "on", "for", "with", "this", "that", "my", "your", "like", "love", "have", "has",
            "do", "not", "hello", "hi", "thanks", "thank", "good", "morning", "please", "yes", "what", "how",
            "where", "why", "will", "can", "see", "want"}},
    {"es", {"el", "la", "los", "las", "un", "una", "de", "del", "que", "y", "es", "son", "está", "en", "por",
            "para", "con", "no", "sí", "me", "mi", "te", "tu", "gusta", "hola", "gracias", "buenos", "buenas",
            "días", "noches", "favor", "yo", "soy", "muy", "qué", "cómo", "dónde", "quiero", "tengo", "al",
            "lo", "se", "su", "pero", "bien", "adiós", "también"}},
    {"fr", {"je", "j", "tu", "il", "elle", "nous", "vous", "ils", "le", "la", "les", "l", "un", "une", "des",
            "de", "du", "d", "est", "et", "en", "pour", "avec", "ne", "pas", "c", "ce", "mon", "ma", "mes",
            "aime", "bonjour", "merci", "oui", "non", "suis", "très", "qu", "que", "où", "comment", "au", "aux",
            "bonsoir", "salut", "voudrais", "sont", "mais"}},
    {"de", {"ich", "du", "er", "sie", "es", "wir", "ihr", "der", "die", "das", "den", "dem", "ein", "eine",
            "und", "ist", "sind", "nicht", "mit", "für", "zu", "von", "mein", "meine", "guten", "morgen",
            "danke", "hallo", "bitte", "ja", "nein", "mag", "habe", "sehr", "tag", "wie", "geht", "auf", "im",
            "schön", "gut", "aber", "auch", "noch", "was", "wo", "möchte"}},
};

std::string lower_ascii(std::string w) {
    // Bytes above 0x7F stay as they are, which keeps multi-byte letters whole; an accented capital
    // is therefore not folded.
    for (char& c : w)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return w;
}

// The Latin-letter language the words and letters point to, or "" on a tie or nothing.
std::string latin_language(const std::string& text) {
    std::array<int, std::size(kMarks)> score{};
    std::string word;
    auto finish = [&] {
        // Separators in a row end no word, and an empty word would match the empty entries that
        // fill up a list of fewer than 48.
        if (word.empty()) return;
        const std::string w = lower_ascii(word);
        for (std::size_t i = 0; i < std::size(kMarks); ++i)
            if (std::ranges::find(kMarks[i].words, std::string_view(w)) != kMarks[i].words.end()) ++score[i];
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = 0;
        each_code_point(std::string_view(text).substr(i, len), [&](char32_t x) { cp = x; });
        if (script_of(cp) == Latin) {
            word.append(text, i, len);
            // Letters only one of the four writes.
            if (cp == U'ñ' || cp == U'Ñ' || cp == U'¿' || cp == U'¡') score[1] += 2;
            if (cp == U'ç' || cp == U'œ' || cp == U'è' || cp == U'ê' || cp == U'à' || cp == U'ù' || cp == U'î' ||
                cp == U'ô' || cp == U'û' || cp == U'â' || cp == U'ë' || cp == U'ï')
                score[2] += 2;
            if (cp == U'ß' || cp == U'ä' || cp == U'ö' || cp == U'Ä' || cp == U'Ö') score[3] += 2;
        } else {
            if (cp == U'¿' || cp == U'¡') score[1] += 2;
            // Anything but a Latin letter ends the word, so "j'aime" scores as "j" and "aime", two
            // points for French.
            finish();
        }
        i += len;
    }
    // The last word has no separator after it when the text ends in a letter.
    finish();
    const auto best = std::ranges::max_element(score);
    // A shared top score decides nothing: "la" gives Spanish and French one point each, so the
    // result is empty.
    if (*best == 0 || std::ranges::count(score, *best) > 1) return {};
    return kMarks[best - score.begin()].lang;
}

} // namespace

std::string session_language() {
    std::string value;
    // LANGUAGE may hold a colon-separated list in order of preference; "de:en" yields "de".
    if (const char* l = std::getenv("LANGUAGE"); l && *l) value = std::string(l).substr(0, std::string(l).find(':'));
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!value.empty()) break;
        if (const char* v = std::getenv(name); v && *v) value = v;
    }
    // Codeset and modifier go before the comparison, so "C.UTF-8" becomes "C" and counts as no
    // language.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return {};
    const std::string code = value.substr(0, value.find_first_of("_-"));
    if (code == "zh") {
        // Index 3 skips "zh" and its separator, so "zh_TW" leaves "TW"; a bare "zh" leaves nothing
        // and becomes zh-Hans.
        const std::string rest = value.size() > 3 ? value.substr(3) : "";
        return rest == "TW" || rest == "HK" || rest == "MO" || rest == "Hant" ? "zh-Hant" : "zh-Hans";
    }
    return code;
}

std::string guess_short_text(const std::string& text, const std::string& interface_language) {
    std::array<int, kScripts> count{};
    each_code_point(text, [&](char32_t c) {
        if (const int s = script_of(c); s >= 0) ++count[s];
    });
    const int ui_script = script_of_language(interface_language);
    const auto ui_code = interface_language.substr(0, interface_language.find('-'));
    // Tested before the counts are compared, since Japanese text often holds more Han characters
    // than kana.
    if (count[Kana] > 0) return "ja"; // kana are written only in Japanese
    const auto dominant = std::ranges::max_element(count);
    if (*dominant == 0) return {};
    switch (static_cast<Script>(dominant - count.begin())) {
    case Hangul: return "ko";
    case Han:
        // Han alone: Chinese unless the interface says Japanese or Traditional Chinese.
        if (ui_code == "ja") return "ja";
        return interface_language == "zh-Hant" ? "zh-Hant" : "zh-Hans";
    case Greek: return "el";
    case Thai: return "th";
    case Hebrew: return "he";
    case Latin:
        if (auto lang = latin_language(text); !lang.empty()) return lang;
        return ui_script == Latin ? ui_code : std::string();
    // Cyrillic and Arabic letters serve several languages, so only an interface language in the
    // same script can name one: "Привет" gives "uk" under a Ukrainian interface and "" under an
    // English one.
    default:
        return ui_script == dominant - count.begin() ? ui_code : std::string();
    }
}

std::string detect_language(const std::string& text) {
    bool reliable = false;
    const CLD2::Language lang =
        CLD2::DetectLanguage(text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true, &reliable);
    if (reliable && lang != CLD2::UNKNOWN_LANGUAGE && lang != CLD2::TG_UNKNOWN_LANGUAGE) {
        std::string code = CLD2::LanguageCode(lang);
        if (code == "zh") return "zh-Hans";
        // These two codes name no language, so such a text still goes to the guess below.
        if (code != "un" && code != "xx") return code;
    }
    return guess_short_text(text, session_language());
}

} // namespace cvb
