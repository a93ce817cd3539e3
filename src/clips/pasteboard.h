#pragma once
// Putting a clip back on the clipboard: every representation the history recorded for it, with the marker
// target that keeps the program's own writes out of the history.
#include "base/result.h"
#include "clipboard/clipboard_writer.h"
#include "clips/clip_store.h"

namespace kr {

// The clipboard targets for a clip. Files mode (not plain, some files): text/uri-list and
// x-special/gnome-copied-files ("copy"), with the file names as text when the clip has them; text mode (plain,
// or no image): the text (plain with files: the full paths, one a line) and, unless plain, text/html and
// text/rtf; image mode: image/png as stored plus the converted image types. The marker always comes first.
// Fails when the mode finds nothing to write (no path makes a file URI, no text in text mode).
Result<ClipboardOffer> clip_offer(const ClipContent& content, bool plain);

// Puts the text of the clip last written by write_clip_to_pasteboard on PRIMARY too (for terminals that paste
// PRIMARY with Shift+Insert). Fails when that clip had no text or the selection was refused.
Result<void> offer_last_clip_as_primary();

// The file URI of an absolute path; none for anything else.
std::optional<std::string> file_uri(const std::string& path);

} // namespace kr
