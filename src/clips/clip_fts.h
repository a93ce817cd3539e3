#pragma once
// The full-text index of the clip texts: a tokenizer that emits every overlapping pair of characters plus the
// last character (ASCII letters folded, nothing else), so that a phrase of pairs finds exactly the texts that
// hold a word as a substring, as LIKE '%word%' does, also for one- and two-character Chinese and Japanese words.
#include <string>
#include <vector>

struct sqlite3;

namespace kr {

// Registers the tokenizer "bigram" on the connection. Returns an SQLite result code.
int register_bigram_tokenizer(sqlite3* db);

// The MATCH expression for a list of search words (all must match, each in the text or the app name).
std::string fts_match_expression(const std::vector<std::string>& words);

// Decodes one code point at text[i], advancing i; a byte that does not start a valid sequence is returned as
// itself (0x80..0xFF) and advances one byte.
char32_t next_code_point(const std::string& text, std::size_t& i);

} // namespace kr
