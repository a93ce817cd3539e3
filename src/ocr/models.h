#pragma once
// Which recognition models are installed, and the language sets of the two passes.
#include <string>
#include <vector>

namespace kr::ocr {

// TESSDATA_PREFIX when set, else Debian's model folder.
[[nodiscard]] std::string default_tessdata_dir();

[[nodiscard]] bool has_model(const std::string& dir, const std::string& lang);
// The Debian package that brings a model: "chi_sim" -> "tesseract-ocr-chi-sim".
[[nodiscard]] std::string model_package(const std::string& lang);

// "en-US", "ja-JP", "zh-Hans", "zh-Hant" in this order, each only when its model is installed.
[[nodiscard]] std::vector<std::string> installed_ocr_langs(const std::string& dir);

// Automatic detection stands for English plus Simplified Chinese; the second pass reads Japanese first, then
// Traditional Chinese (which the Simplified model reads as Simplified characters).
inline constexpr const char* kFirstPassLangs = "eng+chi_sim";
inline constexpr const char* kSecondPassLangs = "jpn+chi_tra+eng";

// The first pass's set limited to what is installed; empty when "eng" itself is missing.
[[nodiscard]] std::string first_pass_langs(const std::string& dir);
// The second pass's set limited to what is installed; empty when neither "jpn" nor "chi_tra" is.
[[nodiscard]] std::string second_pass_langs(const std::string& dir);

} // namespace kr::ocr
