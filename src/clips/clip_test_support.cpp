/*
 * Builds throwaway folders, clip records and search words for tests of the clip store. The records
 * are filled in directly, with each hash taken from the record's kind and content. corpus and
 * query_words draw from the same word lists and app names, so many of the search words do occur in
 * the records. Each uses a single generator, corpus one seeded from its options and query_words
 * the caller's, so adding, removing or moving a draw changes what comes after it for the same
 * seed.
 */
#include "clips/clip_test_support.h"

#include "clips/clip_fts.h"


#include <cstdio>
#include <cstdlib>

namespace kr::cliptest {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp writes its chosen letters over the six X's and creates the folder, so it needs a
    // writable string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "clips-XXXXXX").string();
    m_path = ::mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    fs::remove_all(m_path, ec);
}

std::string fingerprint(const std::string& kind, const std::string& content) { return clip_fingerprint(kind, content); }

ClipRecord text_record(const std::string& text, std::int64_t at, const std::string& app) {
    ClipRecord r;
    r.kind = "text";
    r.text = text;
    // Time and app stay out of the hash, so the same text copied later or elsewhere hashes the
    // same. Whoever changes the kind afterwards must set the hash again, as corpus does for links.
    r.hash = fingerprint("text", text);
    r.app = app;
    r.at = at;
    return r;
}

std::string fake_png(std::uint32_t w, std::uint32_t h, std::uint32_t salt) {
    // The explicit 16 keeps the zero bytes, at which a plain literal would end: 8 bytes of
    // signature, 4 for the chunk length 13 and 4 for the chunk name.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // PNG stores numbers with the high byte first, so a width of 300 becomes 00 00 01 2C.
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            png.push_back(static_cast<char>((v >> s) & 0xFF));
    png += std::string("\x08\x06\0\0\0", 5);
    // Sets pictures of equal size apart, so that their fingerprints differ too.
    png += "salt" + std::to_string(salt);
    return png;
}

ClipRecord image_record(const std::string& png, std::int64_t at, const std::string& app) {
    ClipRecord r;
    r.kind = "image";
    r.png = png;
    // The size is fixed, not read from the PNG header: a fake_png of 16 by 9 still gives a record
    // of 1 by 1.
    r.w = 1;
    r.h = 1;
    r.hash = fingerprint("image", png);
    r.app = app;
    r.at = at;
    return r;
}

const std::vector<std::string> kAppNames = {
    "Firefox", "Code", "Gnome-terminal", "Thunderbird", "Gimp", "Inkscape", "LibreOffice", "Evince", "Nautilus",
    "Slack", "Chromium", "Emacs", "Vim", "KeePassXC", "Zotero", "Obsidian", "Telegram", "微信", "Discord", "kate"};

namespace {
// Pairs that differ only in case, some with accented letters, give case-insensitive search
// something to match beyond ASCII.
const std::vector<std::string> kEnglish = {
    "the",  "quick", "brown", "fox",  "jumps", "over", "lazy",  "dog",   "Report", "Meeting", "invoice", "total",
    "ABC",  "abc",   "Hello", "WORLD", "error", "zebra", "quartz", "xylophone", "Résumé", "résumé", "naïve", "ÉCOLE"};
const std::vector<std::string> kChinese = {"中文", "剪贴板", "记录", "搜索", "你好", "世界", "数据库", "测试", "的", "是",
                                           "一", "在", "不", "了", "有", "人", "这", "中", "大", "为"};
const std::vector<std::string> kJapanese = {"こんにちは", "カタカナ", "ひらがな", "日本語", "東京", "テスト", "の",
                                            "は", "を", "ア", "イ", "ウ"};
const std::vector<std::string> kCode = {"int main() {", "return 0;", "}", "x_1 = 50%", "a\\b", "path\\to\\file",
                                        "100%", "my_var", "__init__", "SELECT * FROM t;", "a_b%c\\d", "if (x < y)",
                                        "\"quoted\"", "tab\there", "std::vector<int>"};

std::string piece(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(rng);
    // Out of 100 draws about 40 are English, 25 Chinese, 15 Japanese and 20 code. The entries are
    // not empty, which query_words relies on when it picks a starting character.
    const auto& list = p < 40 ? kEnglish : p < 65 ? kChinese : p < 80 ? kJapanese : kCode;
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
}

std::size_t draw_length(std::mt19937& rng, bool long_texts) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    if (u < 0.70) return std::uniform_int_distribution<std::size_t>(5, 120)(rng);
    // Without long_texts the whole upper 30% lands here, so u = 0.97 gives at most 2000 characters
    // instead of up to 20000. Above 0.999, about one text in a thousand goes past 20000.
    if (u < 0.95 || !long_texts) return std::uniform_int_distribution<std::size_t>(121, 2000)(rng);
    if (u < 0.999) return std::uniform_int_distribution<std::size_t>(2001, 20000)(rng);
    return std::uniform_int_distribution<std::size_t>(20001, 200000)(rng);
}
} // namespace

std::vector<ClipRecord> corpus(const CorpusOptions& o) {
    std::mt19937 rng(o.seed);
    std::vector<ClipRecord> out;
    out.reserve(o.count);
    std::int64_t at = 1'700'000'000'000;
    for (std::size_t i = 0; i < o.count; ++i) {
        at += std::uniform_int_distribution<int>(0, 3)(rng) * 1000; // equal times happen
        const std::string app = kAppNames[std::uniform_int_distribution<std::size_t>(0, kAppNames.size() - 1)(rng)];
        // One draw decides the kind: 0 to 2 an image, 3 to 5 a file, 6 to 11 a link, the rest
        // text. With images off, 0 to 2 fall through to the file branch.
        const int k = std::uniform_int_distribution<int>(0, 99)(rng);
        if (o.images && k < 3) {
            // Sizes repeat after 150 records, so the index also serves as the salt to keep the
            // pictures distinct.
            ClipRecord r = image_record(fake_png(16 + i % 50, 9 + i % 30, static_cast<std::uint32_t>(i)), at, app);
            if (k == 0) r.text = "https://img.example.com/" + std::to_string(i) + ".png";
            out.push_back(std::move(r));
            continue;
        }
        if (k < 6) {
            ClipRecord r;
            r.kind = "file";
            r.files = {"/home/u/Documents/" + piece(rng) + std::to_string(i) + ".txt", "/tmp/x_" + std::to_string(i)};
            // The text holds only the names: fox12.txt and x_12 on two lines for record 12 with
            // the piece "fox". The hash below covers the full paths, so equal names in different
            // folders stay different clips.
            r.text = r.files[0].substr(r.files[0].rfind('/') + 1) + "\n" + r.files[1].substr(r.files[1].rfind('/') + 1);
            r.hash = fingerprint("file", r.files[0] + "\n" + r.files[1]);
            r.app = app;
            r.at = at;
            out.push_back(std::move(r));
            continue;
        }
        if (k < 12) {
            ClipRecord r = text_record("https://example.com/" + piece(rng) + "/" + std::to_string(i), at, app);
            r.kind = "link";
            // text_record hashed this as "text", so the hash is taken again for the new kind.
            r.hash = fingerprint("link", *r.text);
            out.push_back(std::move(r));
            continue;
        }
        const std::size_t want = draw_length(rng, o.long_texts);
        std::string text;
        std::size_t chars = 0;
        // Counts characters, not bytes, with one more for the separator, and may overshoot by part
        // of a piece: for 5 wanted, "the " makes 4 and "fox " then 8.
        while (chars < want) {
            std::string p = piece(rng);
            chars += count_chars(p) + 1;
            text += p;
            text += std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? "\n" : " ";
        }
        // The index follows a space or line break, so no two of these texts are equal even when
        // the same pieces are drawn.
        text += std::to_string(i);
        ClipRecord r = text_record(text, at, app);
        if (k % 10 == 0) r.html = "<b>" + std::to_string(i) + "</b>";
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> query_words(std::mt19937& rng, std::size_t count) {
    // Holds LIKE wildcards, backslashes, quotes, a phrase with a space and full-width letters,
    // which a search must take literally or fold with care.
    static const std::vector<std::string> special = {"%", "_", "\\", "50%", "x_1", "a\\b", "_init", "%c",
                                                     "\\d", "\"", "<", "the quick", "ＡＢＣ"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        const int k = std::uniform_int_distribution<int>(0, 9)(rng);
        if (k == 0) {
            out.push_back(special[std::uniform_int_distribution<std::size_t>(0, special.size() - 1)(rng)]);
            continue;
        }
        if (k == 1) {
            out.push_back(kAppNames[std::uniform_int_distribution<std::size_t>(0, kAppNames.size() - 1)(rng)]);
            continue;
        }
        // A substring of a piece, with its case sometimes changed.
        std::string p = piece(rng);
        std::vector<std::string> chars;
        // next_code_point moves j past one character, so the slices never split a multi-byte one:
        // "naïve" is 6 bytes but 5 slices.
        for (std::size_t j = 0; j < p.size();) {
            const std::size_t s = j;
            (void)next_code_point(p, j);
            chars.push_back(p.substr(s, j - s));
        }
        const std::size_t from = std::uniform_int_distribution<std::size_t>(0, chars.size() - 1)(rng);
        // The length is capped by what is left: from position 4 of "quartz" only "t" or "tz" can
        // come.
        const std::size_t len = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(4, chars.size() - from))(rng);
        std::string w;
        for (std::size_t j = from; j < from + len; ++j) w += chars[j];
        // Only ASCII letters change; the bytes of accented and CJK characters lie outside a to z.
        if (k == 2)
            for (char& c : w)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (k == 3) w += "qqq"; // absent
        out.push_back(w);
    }
    return out;
}

} // namespace kr::cliptest
