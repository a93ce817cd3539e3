/*
 * Finds or makes the windows of the text tools on demand, so a repeated call answers the existing
 * one. The look-up panel is kept by the host under its label, while the dot is owned by the
 * trigger state and lent out as a plain pointer. A failed build stores nothing here, so a later
 * call tries again.
 */
#include "lookup/lookup_windows.h"

#include "lib/application.h"
#include "selection/dot_window.h"
#include "selection/trigger.h"
#include "windows/panels.h"

namespace kr {
namespace {
Result<HostWindow*> build_float_panel(Application& app, const char* label, int width, int height) {
    if (HostWindow* existing = app.host().find(label)) return existing;
    WindowOptions o = floating_window(label, app.context().product_name, width, height);
    o.release_when_idle = true; // made again on its next show
    HostWindow* w = app.host().create_window(o);
    if (!w) return fail(std::string("cannot create the ") + label + " window");
    app.platform().convert_to_panel(*w, PanelKind::FloatPanel);
    return w;
}
} // namespace

Result<HostWindow*> build_panel_window(Application& app) { return build_float_panel(app, "panel", 360, 220); }
Result<DotWindow*> build_dot_window(Application& app) {
    std::shared_ptr<DotWindow>& dot = app.states().trigger.dot;
    if (!dot) {
        auto made = DotWindow::create(kDotLabel, [&app] { dot_open(app); });
        if (!made)
            return fail(made.error());
        dot = std::move(*made);
    }
    return dot.get();
}

} // namespace kr
