#pragma once
// While the settings page records a shortcut it holds the whole keyboard on its window: a combination that
// another program has grabbed then still reaches the page (and is reported as taken) instead of running the
// other program's action. One grab at a time; main thread only.
typedef struct _GtkWindow GtkWindow;

namespace kr {

// Takes the keyboard for `window` (visible); a grab already held for another window is given up first.
// Returns whether the keyboard is held now.
bool grab_keyboard_for(GtkWindow* window);
// Gives the keyboard back; nothing when none is held.
void release_keyboard_grab();
// Whether a recording grab is held.
bool keyboard_grabbed();

} // namespace kr
