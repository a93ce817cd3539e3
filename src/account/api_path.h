#pragma once
// The rule on the service paths the pages may call with the user's session.
#include <string_view>

namespace kr::account {

// Paths the pages may not call: empty, relative, climbing ("..", "//", a dot segment, an escaped slash or
// letter) or the sign-in paths, judged as the service will see them.
bool api_path_refused(std::string_view path);

} // namespace kr::account
