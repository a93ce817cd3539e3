#pragma once
// A GTK window held by a step posted to the main thread from elsewhere: the reference keeps the object alive
// however long the step waits, and alive() tells on the main thread whether the window was destroyed
// meanwhile (a destroyed window has left GTK's toplevel list). The last reference is always dropped on the
// main thread, where a window may be finalised.
typedef struct _GtkWindow GtkWindow;

namespace kr {

class WindowRef {
  public:
    explicit WindowRef(GtkWindow* window);
    WindowRef(const WindowRef& other);
    WindowRef& operator=(const WindowRef&) = delete;
    ~WindowRef();

    [[nodiscard]] GtkWindow* get() const { return m_window; }
    // Main thread.
    [[nodiscard]] bool alive() const;

  private:
    GtkWindow* m_window;
};

// Main thread: the window is still one of GTK's toplevels.
bool window_alive(GtkWindow* window);

} // namespace kr
