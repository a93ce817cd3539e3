#include "detect.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/internal/lang_script.h>

namespace cvb {

std::string detect_language(const std::string& text) {
    bool reliable = false;
    const CLD2::Language lang =
        CLD2::DetectLanguage(text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true, &reliable);
    if (!reliable || lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) return {};
    std::string code = CLD2::LanguageCode(lang);
    if (code == "zh") return "zh-Hans";
    if (code == "un" || code == "xx") return {};
    return code;
}

} // namespace cvb
