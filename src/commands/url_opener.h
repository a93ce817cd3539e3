#pragma once
// Opens an address in the user's default application for its scheme (the browser for https) through GIO's
// default-application rules. No shell is involved, so nothing in the address is ever interpreted.
#include "base/result.h"

#include <string>

namespace kr {

// The error is GIO's own text (for example no application handles the scheme). Callable from any thread.
Result<void> open_uri(const std::string& uri);

} // namespace kr
