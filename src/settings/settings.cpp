/*
 * Supplies the default records: the sub-record functions return value-initialised structs, while
 * build_default_settings starts from the same member initialisers and then sets translate from the
 * capabilities.
 */
#include "settings/settings.h"

namespace kr {

Settings build_default_settings(const Capabilities& caps) {
    Settings s;
    s.translate = caps.local_translate ? TranslateMode::Local : TranslateMode::Cloud;
    return s;
}

Shortcuts default_shortcuts() {
    return {};
}
Shot default_shot() {
    return {};
}
AnnotKeys default_annot_keys() {
    return {};
}
FrameStyle default_frame_style() {
    return {};
}
ClipCfg default_clip_cfg() {
    return {};
}
RecordCfg default_record_cfg() {
    return {};
}
CameraLook default_camera_look() {
    return {};
}

} // namespace kr
