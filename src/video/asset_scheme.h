#pragma once
// The file-asset scheme ("kr-file"): pictures of files that allow_asset_path has let in, by exact path.
#include "platform/host/web_host.h"

#include <string>

namespace kr {

inline constexpr std::size_t kMaxAssetBytes = 64 * 1024 * 1024;

// The request path is "/" and the file's path as one percent-encoded component.
SchemeResponse serve_asset_file(const std::string& request_path);

} // namespace kr
