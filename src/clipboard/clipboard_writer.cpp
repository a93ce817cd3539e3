/*
 * Puts text, HTML or an image on an X selection through GTK and answers later requests for it. An
 * offer is handed to the main thread, where it moves into a heap object that GTK passes back to
 * the serving callback on each request and to the release callback at the end. A request's info
 * number tells which part of the offer to send. Writing a bare image takes a shorter way and
 * leaves the serving to GTK.
 */
#include "clipboard/clipboard_writer.h"

#include "base/main_thread.h"
#include "image/decode.h"

#include <gtk/gtk.h>

#include <chrono>
#include <climits>
#include <memory>

namespace kr {
namespace {

constexpr auto kMainThreadWait = std::chrono::seconds(3);
// Target infos above the offer's own indices.
constexpr guint kPngInfo = 1u << 20;
// One number for all converted types: serve tells them apart by the target recorded in the
// selection data.
constexpr guint kConvertedImageInfo = kPngInfo + 1;

// The outer result says whether the main thread ran the work, the inner one how the work went.
// Only the outer error gets the prefix, since the inner messages already carry it.
Result<void> flatten(Result<Result<void>> r) {
    if (!r)
        return fail("clipboard: " + r.error());
    return *r;
}

// What GtkClipboard holds while we own the selection; freed when another owner takes it.
struct Owned {
    ClipboardOffer offer;
    GdkPixbuf* pixbuf = nullptr; // decoded on the first request for a converted image type

    ~Owned() {
        if (pixbuf)
            g_object_unref(pixbuf);
    }

    // The pointer stays owned by this object. A failed decode leaves it null, so nothing is sent
    // and the next request decodes again.
    GdkPixbuf* image() {
        if (!pixbuf && offer.png) {
            // The PNG may be another program's (a clip put back): its size is checked before any pixel exists.
            auto decoded = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(offer.png->data()),
                                                  offer.png->size()));
            if (decoded) {
                // The pixbuf does not copy the pixels, so they move to a heap vector that its
                // destroy callback deletes. Without a pixbuf that callback never runs, hence the
                // delete below.
                auto* pixels = new std::vector<std::uint8_t>(std::move(decoded->pixels));
                pixbuf = gdk_pixbuf_new_from_data(
                    pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(decoded->width),
                    static_cast<int>(decoded->height), static_cast<int>(decoded->width * 4),
                    [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
                if (!pixbuf)
                    delete pixels;
            }
        }
        return pixbuf;
    }
};

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    auto* owned = static_cast<Owned*>(user);
    const ClipboardOffer& offer = owned->offer;
    if (info < offer.targets.size()) {
        const auto& t = offer.targets[info];
        if (t.form == ClipboardOffer::Form::Text) {
            gtk_selection_data_set_text(data, t.bytes.c_str(), static_cast<gint>(t.bytes.size()));
            return;
        }
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(t.bytes.data()), static_cast<gint>(t.bytes.size()));
        return;
    }
    if (info == kPngInfo && offer.png) {
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                               reinterpret_cast<const guchar*>(offer.png->data()), static_cast<gint>(offer.png->size()));
        return;
    }
    // When the image cannot be made, the selection data stays unset and the asking program gets
    // nothing.
    if (info == kConvertedImageInfo)
        if (GdkPixbuf* p = owned->image())
            gtk_selection_data_set_pixbuf(data, p); // renders the type asked for
}

// The only delete once GTK has accepted the write; a refused one is cleaned up in take_clipboard.
void release(GtkClipboard*, gpointer user) { delete static_cast<Owned*>(user); }

// Each info is what serve later gets back: the target's index, or one of the two constants. The
// caller must unref the list.
GtkTargetList* target_list(const ClipboardOffer& offer) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    for (guint i = 0; i < offer.targets.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(offer.targets[i].name.c_str(), FALSE), 0, i);
    if (offer.png) {
        GdkAtom png = gdk_atom_intern_static_string("image/png");
        gtk_target_list_add(list, png, 0, kPngInfo);
        GtkTargetList* images = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_image_targets(images, kConvertedImageInfo, TRUE);
        gint n = 0;
        GtkTargetEntry* entries = gtk_target_table_new_from_list(images, &n);
        // image/png is already listed with the offer's exact bytes; listing it again here would
        // also offer it as a re-encoded image.
        for (gint i = 0; i < n; ++i)
            if (gdk_atom_intern(entries[i].target, FALSE) != png)
                gtk_target_list_add(list, gdk_atom_intern(entries[i].target, FALSE), 0, kConvertedImageInfo);
        gtk_target_table_free(entries, n);
        gtk_target_list_unref(images);
    }
    return list;
}

Result<void> take_clipboard(std::unique_ptr<Owned> owned, XSelection selection) {
    GtkClipboard* cb =
        gtk_clipboard_get(selection == XSelection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
    if (!cb)
        return fail(std::string("clipboard: no display"));
    GtkTargetList* list = target_list(owned->offer);
    gint n = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    Owned* raw = owned.release();
    const gboolean ok = gtk_clipboard_set_with_data(cb, entries, static_cast<guint>(n), serve, release, raw);
    gtk_target_table_free(entries, n);
    if (!ok) {
        delete raw; // GTK keeps nothing of a refused write
        return fail(std::string("clipboard: the selection was refused"));
    }
    return {};
}

} // namespace

// The two MIME names go out as raw UTF-8, the three X names through GTK, which converts to the
// encoding asked for.
void ClipboardOffer::add_text(const std::string& text) {
    targets.push_back({"UTF8_STRING", text, Form::Text});
    targets.push_back({"text/plain;charset=utf-8", text, Form::Bytes});
    targets.push_back({"text/plain", text, Form::Bytes});
    targets.push_back({"STRING", text, Form::Text});
    targets.push_back({"TEXT", text, Form::Text});
}

std::vector<std::string> ClipboardOffer::target_names() const {
    std::vector<std::string> names;
    for (const auto& t : targets)
        names.push_back(t.name);
    if (png)
        names.push_back("image/png");
    return names;
}

Result<void> write_clipboard_offer(ClipboardOffer offer, XSelection selection) {
    // The shared holder keeps the offer alive as long as the posted work exists, even past the
    // wait here. Capturing the unique_ptr itself would make the lambda impossible to copy.
    auto owned = std::make_shared<std::unique_ptr<Owned>>(std::make_unique<Owned>());
    (*owned)->offer = std::move(offer);
    return flatten(post_to_main_and_wait([owned, selection]() -> Result<void> { return take_clipboard(std::move(*owned), selection); },
                                         kMainThreadWait));
}

Result<void> write_clipboard_text(std::string text) {
    ClipboardOffer offer;
    offer.add_text(text);
    return write_clipboard_offer(std::move(offer));
}

Result<void> write_clipboard_html(std::string html, std::string plain) {
    ClipboardOffer offer;
    // Goes in ahead of the text targets, so HTML is listed first.
    offer.targets.push_back({"text/html", std::move(html), ClipboardOffer::Form::Bytes});
    offer.add_text(plain);
    return write_clipboard_offer(std::move(offer));
}

Result<void> write_clipboard_image(const RgbaImage& image) {
    // Keeps width * height * 4 within int, dividing so that the test itself cannot overflow; the
    // zero checks come first because of the division by width. At width 30000 the limit is
    // 2147483647 / 30000 / 4 = 17895 rows.
    if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 || image.height > INT_MAX / image.width / 4)
        return fail(std::string("clipboard: the image has no usable size"));
    if (image.pixels.size() < std::size_t(image.width) * image.height * 4)
        return fail(std::string("clipboard: the image buffer is smaller than its size"));
    // A copy, so the work on the main thread does not depend on the caller's image staying alive.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(image.pixels);
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    return flatten(post_to_main_and_wait(
        [pixels, w, h]() -> Result<void> {
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!cb)
                return fail(std::string("clipboard: no display"));
            // g_bytes_new copies the pixels and the pixbuf takes its own reference to the bytes,
            // so ours can go at once.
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
