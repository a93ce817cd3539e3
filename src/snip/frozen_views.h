#pragma once
// Native stand-ins for the overlay pages while those load: one override-redirect window per display drawing
// the frozen display as the page first shows it (dimmed, or the first selection cut out of a darker dim). They
// hold the keyboard so that Escape works at once, keep a press made on them for the page, and give way to the
// pages once those have drawn. Main thread only.
#include "platform/platform.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

typedef struct _GdkWindow GdkWindow;

namespace kr {

class HostWindow;
class WebHost;

struct FrozenDisplay {
    Rect rect;                   // logical points, global
    const BgraImage* image = nullptr; // read during show_frozen_views only
    std::optional<Rect> initial; // the page's first selection, display-local points
};

// Replaces earlier stand-ins. The one under `cursor` takes the keyboard and pointer; Escape runs `on_escape`.
void show_frozen_views(const std::vector<FrozenDisplay>& displays, Point cursor, std::function<void()> on_escape);
bool frozen_views_shown();
// Puts the stand-ins back above windows just mapped (a page revealed under them).
void raise_frozen_views();
// Lets input through to what lies below, hands a press made on a stand-in to the page of its display, and
// drops the stand-ins once each page (by display index) has drawn a frame.
void drop_frozen_views_after(WebHost& host, const std::vector<std::pair<std::size_t, HostWindow*>>& pages);
void drop_frozen_views();

// Moves the keyboard and pointer grab to this mapped window; when another client holds a grab, at least the
// input focus.
void grab_seat(GdkWindow* window);

} // namespace kr
