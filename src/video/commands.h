#pragma once
#include "base/result.h"
#include "video/media_files.h"

#include <string>

namespace kr {

class Application;

// The converter's dialog pick: a multiple-selection open dialog with the converter's eleven extensions under
// the name "video.videoFiles" in `lang`; a row for every picked file; cancelled: none.
std::vector<ConvertSource> convert_pick_rows(const std::string& lang, const MediaProber& probe);

// convert_probe and convert_pick.
Result<void> register_video_commands(Application& app);

} // namespace kr
