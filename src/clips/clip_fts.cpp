#include "clips/clip_fts.h"

#include <sqlite3.h>

#include <cstring>

namespace kr {
namespace {

struct Tokenizer {};

int create(void*, const char**, int, Fts5Tokenizer** out) {
    *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* t) { delete reinterpret_cast<Tokenizer*>(t); }

struct Char {
    int start;
    int len;
};

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n,
             int (*emit)(void*, int, const char*, int, int, int)) {
    // A text is read up to its first NUL, as SQLite's LIKE reads it: the two searches agree, and no term
    // holds a NUL (FTS5 then finds its own index damaged).
    if (n > 0)
        n = static_cast<int>(::strnlen(text, static_cast<std::size_t>(n)));
    if (n <= 0)
        return SQLITE_OK;
    // Folded copy: only ASCII letters change, so byte offsets stay the same.
    std::string folded(text, static_cast<std::size_t>(n));
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::vector<Char> chars;
    chars.reserve(folded.size());
    for (std::size_t i = 0; i < folded.size();) {
        const std::size_t start = i;
        (void)next_code_point(folded, i);
        chars.push_back({static_cast<int>(start), static_cast<int>(i - start)});
    }
    const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
    for (std::size_t k = 0; k + 1 < chars.size(); ++k) {
        const int len = chars[k].len + chars[k + 1].len;
        if (int rc = emit(ctx, 0, folded.data() + chars[k].start, len, chars[k].start, chars[k].start + len);
            rc != SQLITE_OK)
            return rc;
    }
    // The last character alone, so that a one-character word (a prefix query) also finds it at the end. A
    // query of two or more characters is the phrase of its pairs only.
    if (!query || chars.size() == 1) {
        const Char& last = chars.back();
        return emit(ctx, 0, folded.data() + last.start, last.len, last.start, last.start + last.len);
    }
    return SQLITE_OK;
}

fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK)
        return nullptr;
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

} // namespace

char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return b;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2) {
            ++i;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

int register_bigram_tokenizer(sqlite3* db) {
    fts5_api* api = fts5_of(db);
    if (!api)
        return SQLITE_ERROR;
    static fts5_tokenizer methods{create, destroy, tokenize};
    return api->xCreateTokenizer(api, "bigram", nullptr, &methods, nullptr);
}

std::string fts_match_expression(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += " AND ";
        out += '"';
        for (char c : w) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
        std::size_t i = 0, n = 0;
        while (i < w.size()) {
            (void)next_code_point(w, i);
            ++n;
        }
        if (n == 1)
            out += " *";
    }
    return out;
}

} // namespace kr
