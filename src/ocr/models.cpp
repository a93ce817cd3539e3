/*
 * Looks up which Tesseract model files lie in a directory and builds from them the language
 * strings for the two passes and the list of language tags. The files are checked anew on each
 * call, so nothing needs refreshing after a model is added.
 */
#include "ocr/models.h"

#include <cstdlib>
#include <filesystem>

namespace kr::ocr {

std::string default_tessdata_dir() {
    const char* env = std::getenv("TESSDATA_PREFIX");
    // An empty variable counts as unset.
    if (env && *env) return env;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

bool has_model(const std::string& dir, const std::string& lang) {
    std::error_code ec;
    // With ec, a file system error gives false instead of an exception.
    return std::filesystem::is_regular_file(std::filesystem::path(dir) / (lang + ".traineddata"), ec);
}

std::string model_package(const std::string& lang) {
    std::string p = "tesseract-ocr-" + lang;
    for (char& c : p)
        if (c == '_') c = '-';
    return p;
}

std::vector<std::string> installed_ocr_langs(const std::string& dir) {
    static constexpr std::pair<const char*, const char*> table[] = {
        {"eng", "en-US"}, {"jpn", "ja-JP"}, {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"}};
    std::vector<std::string> out;
    for (auto [model, tag] : table)
        if (has_model(dir, model)) out.emplace_back(tag);
    return out;
}

std::string first_pass_langs(const std::string& dir) {
    if (!has_model(dir, "eng")) return {};
    return has_model(dir, "chi_sim") ? kFirstPassLangs : "eng";
}

std::string second_pass_langs(const std::string& dir) {
    std::string langs;
    for (const char* l : {"jpn", "chi_tra"})
        if (has_model(dir, l)) langs += std::string(l) + "+";
    if (langs.empty()) return {};
    // Every name was added with a "+" behind it, which must go when "eng" does not follow.
    return has_model(dir, "eng") ? langs + "eng" : langs.substr(0, langs.size() - 1);
}

} // namespace kr::ocr
