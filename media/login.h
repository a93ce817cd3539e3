#pragma once
// Launch at login of the program that loaded the library: its XDG autostart entry, written and read by the
// same code as the program's own autostart commands.
#include <nlohmann/json.hpp>

#include <cstdint>

namespace cvm {

// 1 when the entry exists.
std::int32_t login_get();
// {"ok":true,"on":b} with b read back after the change, or {"ok":false,"message":<system text>}.
nlohmann::json login_set(bool on);

} // namespace cvm
