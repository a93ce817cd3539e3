#pragma once
// A window hidden to be shown again (the settings window after its close) leaves its last picture with the X
// server as the window's background: the next map shows the page at once, before the program and its web view
// paint again (a busy main loop, a web view that repaints from nothing). Main thread; X11 only, nothing elsewhere.
typedef struct _GtkWindow GtkWindow;

namespace kr {

// Call while the window is still mapped, right before hiding it. The picture goes at the first paint after the
// window is shown again (a stale one would show through a later resize).
void keep_picture_while_hidden(GtkWindow* window);

} // namespace kr
