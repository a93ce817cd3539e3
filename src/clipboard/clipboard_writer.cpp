#include "clipboard/clipboard_writer.h"

#include "base/main_thread.h"

#include <gtk/gtk.h>

#include <chrono>
#include <climits>
#include <memory>

namespace kr {
namespace {

constexpr auto kMainThreadWait = std::chrono::seconds(3);

Result<void> flatten(Result<Result<void>> r) {
    if (!r)
        return fail("clipboard: " + r.error());
    return *r;
}

} // namespace

Result<void> write_clipboard_text(std::string text) {
    return flatten(post_to_main_and_wait(
        [text = std::move(text)]() -> Result<void> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!cb)
                return fail(std::string("clipboard: no display"));
            gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
            return {};
        },
        kMainThreadWait));
}

Result<void> write_clipboard_image(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 || image.height > INT_MAX / image.width / 4)
        return fail(std::string("clipboard: the image has no usable size"));
    if (image.pixels.size() < std::size_t(image.width) * image.height * 4)
        return fail(std::string("clipboard: the image buffer is smaller than its size"));
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(image.pixels);
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    return flatten(post_to_main_and_wait(
        [pixels, w, h]() -> Result<void> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!cb)
                return fail(std::string("clipboard: no display"));
            GBytes* bytes = g_bytes_new(pixels->data(), pixels->size());
            GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
            g_bytes_unref(bytes);
            if (!pix)
                return fail(std::string("clipboard: the image could not be prepared"));
            gtk_clipboard_set_image(cb, pix);
            g_object_unref(pix);
            return {};
        },
        kMainThreadWait));
}

} // namespace kr

namespace kr {
namespace {

struct HtmlAndText {
    std::string html, text;
};

void serve_html_or_text(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
    auto* c = static_cast<HtmlAndText*>(owner);
    if (info == 1)
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(c->html.data()), gint(c->html.size()));
    else
        gtk_selection_data_set_text(data, c->text.c_str(), gint(c->text.size()));
}

void free_html_or_text(GtkClipboard*, gpointer owner) { delete static_cast<HtmlAndText*>(owner); }

} // namespace

Result<void> write_clipboard_html(std::string html, std::string text) {
    return flatten(post_to_main_and_wait(
        [html = std::move(html), text = std::move(text)]() -> Result<void> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!cb)
                return fail(std::string("clipboard: no display"));
            GtkTargetEntry targets[] = {{const_cast<char*>("text/html"), 0, 1},
                                        {const_cast<char*>("UTF8_STRING"), 0, 2},
                                        {const_cast<char*>("text/plain;charset=utf-8"), 0, 2},
                                        {const_cast<char*>("text/plain"), 0, 2},
                                        {const_cast<char*>("STRING"), 0, 2}};
            auto* owned = new HtmlAndText{html, text};
            if (!gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), serve_html_or_text,
                                             free_html_or_text, owned)) {
                delete owned;
                return fail(std::string("clipboard: the selection could not be taken"));
            }
            return {};
        },
        kMainThreadWait));
}

} // namespace kr
