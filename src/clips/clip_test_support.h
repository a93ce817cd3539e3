#pragma once
// Shared by the store tests, the crash fixture and the benchmark: temporary folders, records and a seeded
// corpus of clips in English, Chinese, Japanese and code.
#include "clips/clip_store.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace kr::cliptest {

// A fresh folder under the system temp folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

ClipRecord text_record(const std::string& text, std::int64_t at, const std::string& app = "");
ClipRecord image_record(const std::string& png, std::int64_t at, const std::string& app = "");
// A tiny valid PNG header with this width and height (enough for a file that must survive).
std::string fake_png(std::uint32_t w, std::uint32_t h, std::uint32_t salt = 0);
std::string fingerprint(const std::string& kind, const std::string& content);

struct CorpusOptions {
    std::size_t count = 2000;
    std::uint32_t seed = 7;
    bool long_texts = true; // include the rare long texts (up to 200,000 characters)
    bool images = true;
};
// Records of every kind; text mixes English, Chinese, Japanese, code, mixed case, "%", "_", "\" and links;
// 20 app names.
std::vector<ClipRecord> corpus(const CorpusOptions& options);
// Search words drawn from the corpus's alphabet: ASCII and CJK, one to several characters, special ones.
std::vector<std::string> query_words(std::mt19937& rng, std::size_t count);
extern const std::vector<std::string> kAppNames;

} // namespace kr::cliptest
