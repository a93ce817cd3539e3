#include "windows/window_opener.h"

#include "base/main_thread.h"
#include "lib/application.h"

#include <gtk/gtk.h>

namespace kr {
namespace {
constexpr WindowKindInfo kKinds[] = {
    {WindowKind::Settings, "settings", 760, 620, 640, 480, true},
    {WindowKind::Input, "input", 440, 140, 0, 0, false},
    {WindowKind::Account, "account", 380, 440, 0, 0, false},
    {WindowKind::Image, "image", 920, 600, 640, 420, true},
    {WindowKind::Feedback, "feedback", 460, 520, 0, 0, true},
    {WindowKind::Pins, "pins", 720, 560, 420, 320, true},
    {WindowKind::Frame, "frame", 1000, 680, 760, 520, true},
    {WindowKind::Video, "video", 960, 620, 520, 360, true},
    {WindowKind::Convert, "convert", 760, 560, 600, 420, true},
};
} // namespace

const WindowKindInfo& window_kind_info(WindowKind kind) { return kKinds[static_cast<int>(kind)]; }

std::string page_suffix(const std::optional<std::string>& page) {
    if (!page) return {};
    for (unsigned char c : *page)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
    return "&page=" + *page;
}

void open_window(Application& app, WindowKind kind, std::optional<std::string> page) {
    post_to_main([&app, kind, page = std::move(page)] {
        const auto& info = window_kind_info(kind);
        std::string label(info.label);
        if (HostWindow* existing = app.host().find(label)) {
            gtk_widget_show(GTK_WIDGET(existing->gtk_window()));
            gtk_window_deiconify(existing->gtk_window());
            gtk_window_present(existing->gtk_window());
            app.events().emit_to(label, "window:refocus", std::string("null"));
            return;
        }
        WindowOptions o;
        o.label = label;
        o.url = "index.html?view=" + label + page_suffix(page);
        o.title = app.context().product_name;
        o.width = info.width;
        o.height = info.height;
        if (info.min_width) o.min_size = std::pair{info.min_width, info.min_height};
        o.resizable = info.resizable;
        o.file_drop = kind != WindowKind::Image;
        app.host().create_window(o);
    });
}

} // namespace kr
