#pragma once
// The selection dot: a native 30×30 float panel drawn with cairo (a brand-coloured disc with a magnifier).
// It is a plain GTK window, not a page, so showing it never starts the web engine. It acts on the press: the
// window never takes the focus, so a click must not wait for its release.
//
// Main thread only: create, show, hide and destroy it there. The press callback runs on the main thread.
#include "base/result.h"

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace kr {

class DotWindow {
public:
    static constexpr int kSize = 30;

    // A hidden dot registered as the float panel `label`; `on_press` runs on each press on it.
    static Result<std::unique_ptr<DotWindow>> create(const std::string& label, std::function<void()> on_press);
    ~DotWindow();
    DotWindow(const DotWindow&) = delete;
    DotWindow& operator=(const DotWindow&) = delete;

    // The tooltip and the accessible name (the caller's language, read anew at each show).
    void set_label(const std::string& text);
    // Moves the dot's top-left to the point (logical pixels) and shows it above other windows, unfocused.
    void show_at(int x, int y);
    void hide();
    bool mapped() const;
    GtkWindow* gtk_window() const; // null once destroyed

    struct Private;

private:
    DotWindow() = default;
    std::unique_ptr<Private> m_private;
};

} // namespace kr
