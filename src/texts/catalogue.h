#pragma once
// The three UI text catalogues as built into the program: the same JSON files the pages use.
#include <cstdint>
#include <string_view>

namespace kr {

enum class CatalogueLanguage : std::uint8_t { En, Ja, ZhCn };

// The raw UTF-8 JSON of one catalogue; constant data that lives as long as the program.
std::string_view embedded_catalogue(CatalogueLanguage language);

} // namespace kr
