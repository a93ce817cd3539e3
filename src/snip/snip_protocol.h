#pragma once
// The "snip" URI scheme: the pages load every image the core keeps (frozen displays, the subject, the last OCR
// image, pins, clips, the framed screenshot's images, the scrolling capture's images) as ordinary URLs. Only
// the request path counts; anything that does not name a present image is 404 "not found".
#include "platform/host/web_host.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kr {

class Application;

// Leading "/" removed, then "%2F" and "%2f" turned into "/" (in that order, nothing else decoded).
std::string normalize_snip_path(std::string_view path);

// The response for a request path as the host receives it (query already stripped by the URL parser; a
// "?..." still present is ignored). Runs on the main thread; reads each source under its own lock.
SchemeResponse snip_protocol(Application& app, std::string_view request_path);

// Content type of a desktop picture by its extension, compared in lower case.
std::string wallpaper_content_type(const std::filesystem::path& path);

// The files of clips by id (the clips folder of the application data folder); pins: src/pin/pin_index.h.
std::filesystem::path clip_image_path(std::int64_t id);

} // namespace kr
