#pragma once
// The JSON form of pin records and the paths of the pins folder.
#include "base/result.h"
#include "pin/pin_state.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class Application;

// One record as a compact JSON object: id, kind, w, h, scale (always with a fraction), at, then text and html
// only when present.
// `with_html` false leaves a card's HTML out (the library list: the page never shows it, and it can be megabytes).
void write_pin_item(std::string& out, const PinItem& item, bool with_html = true);
std::string pin_items_json(const std::vector<PinItem>& items);

// A JSON array of records (objects with the keys in any order, or arrays of the values in the order id, kind,
// w, h, scale, at, text, html). Unknown keys are skipped; a repeated key or any other fault fails the whole
// text.
Result<std::vector<PinItem>> read_pin_items(std::string_view bytes);

// The image file of an id inside `dir`; none for an id that is not all decimal digits (never a path that
// could leave the folder).
std::optional<std::filesystem::path> pin_image_path(const std::filesystem::path& dir, std::string_view id);
bool is_pin_id(std::string_view id);

// The application data folder joined with "pins" ("./pins" when there is none).
std::filesystem::path pins_dir();

} // namespace kr
