#pragma once
// Brings any settings record into range before it becomes current or is stored. Never fails, reports
// nothing, and is idempotent: normalising a normalised record changes nothing. Pure apart from the
// capabilities, which the caller passes (platform_capabilities() in the program, a fixed record in tests).
#include "platform/capabilities.h"
#include "settings/settings.h"

#include <span>
#include <string>
#include <vector>

namespace kr {

Settings normalize_settings(Settings settings, const Capabilities& caps);

// Application names trimmed, de-duplicated (ASCII case folded), cut to 80 characters, at most 100 names.
std::vector<std::string> clean_app_list(std::span<const std::string> names);

// Repairs `long` if it clashes; any other fault resets all 13 keys to their defaults.
AnnotKeys normalize_annot_keys(AnnotKeys keys);

// Also used when the camera bubble reports a changed look.
CameraLook normalize_camera_look(CameraLook look);

} // namespace kr
