#pragma once
// The camera bubble: one floating GTK window of the library, on the program's main thread. It shows the
// camera picture clipped to the look's shape, keeps itself inside the bounds of the last show, and lets the
// user drag it, resize it with the wheel and change the look from its context menu. Every change goes
// through the change steps and is reported to the listener as a camera event.
//
// The cam_* functions are the bodies of the four C exports; they never throw.
#include "cam_capture.h"
#include "cam_look.h"

#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkCursor GdkCursor;
typedef struct _GdkDisplay GdkDisplay;

namespace cvm {

using CamCallback = void (*)(void* ctx, const char* event);

// cv_cam_show: {"ok":true}, or "badJob", "noCamera", "noDevice", "noDisplay". Any thread; the window work
// runs on the main thread and the call returns after it.
char* cam_show(const char* request);
// cv_cam_hide: hides the bubble and stops the camera; no event. Any thread.
void cam_hide();
// cv_cam_devices: [{"id","name"}…], "[]" when none. Runs on the calling thread.
char* cam_devices();
// cv_cam_listen: sets or (null callback) removes the listener. Starts nothing.
void cam_listen(CamCallback callback, void* ctx);

// For tests in the same process (main thread): the bubble's window (null before the first show), and the
// current look.
GtkWidget* cam_window();
CamLook cam_current_look();
bool cam_picking();

// The bubble's cursor (a new reference): the open hand, or the crosshair while picking.
GdkCursor* bubble_cursor(GdkDisplay* display, bool picking);

// The event text for a look (keys "look", "closed", optional "error").
std::string cam_event_text(const CamLook& look, bool closed, const std::optional<std::string>& error);

} // namespace cvm
