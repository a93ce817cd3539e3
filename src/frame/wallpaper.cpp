/*
 * Finds the picture file behind a point by asking sources in turn and returning the first one that
 * passes a shared check on extension and file type. Setting values go through one parser that
 * turns them into local paths, and the check then opens the file. A desktop that the session names
 * is trusted with its default value, while other desktops count only through a value the user set.
 * When no setting helps, the X root pixmap is cropped to one monitor, converted to 8-bit channels
 * and written as a PNG into the cache folder. No state is kept between calls, so each lookup reads
 * the settings afresh.
 */
#include "frame/wallpaper.h"

#include "base/app_paths.h"
#include "base/atomic_file.h"
#include "base/bounded_run.h"
#include "image/encode.h"
#include "platform/linux/linux_platform.h"
#include "windows/monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <vector>

namespace kr {
namespace fs = std::filesystem;

namespace {

// Entries are lower-case and carry no dot, because they are compared for equality with the result
// of picture_extension. That is why both "tif" and "tiff" are needed.
constexpr std::array<std::string_view, 10> kPictureExtensions = {"jpg", "jpeg", "png",  "heic", "heif",
                                                                 "tif", "tiff", "webp", "gif",  "bmp"};

// unique_ptr skips its deleter for a null pointer, so g_object_unref is not reached when a schema
// or key was missing.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;

// Which desktops the session names (XDG_CURRENT_DESKTOP, ":"-separated), lower-cased.
bool desktop_is(std::initializer_list<std::string_view> names) {
    const char* env = std::getenv("XDG_CURRENT_DESKTOP");
    if (!env)
        return false;
    // Works on a copy because getenv returns the environment's own string. The names passed in
    // must already be lower-case, since only this side is folded.
    std::string all(env);
    std::transform(all.begin(), all.end(), all.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    std::string_view rest(all);
    // Whole parts are compared, not substrings: "X-Cinnamon:GNOME" gives "x-cinnamon", then
    // "gnome". Without a colon, substr(0, npos) takes all that is left and the loop ends.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        if (std::find(names.begin(), names.end(), part) != names.end())
            return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// The settings of a schema when it is installed and has the key; otherwise none (g_settings_new would abort).
SettingsPtr settings_with_key(const char* schema_id, const char* key,
                              GSettingsSchema** out_schema = nullptr) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source)
        return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id, TRUE);
    if (!schema)
        return nullptr;
    SettingsPtr settings;
    // The null backend and path select the default backend and the path written in the schema. The
    // settings object holds its own reference to the schema, so the one from the lookup can be
    // released separately.
    if (g_settings_schema_has_key(schema, key))
        settings.reset(g_settings_new_full(schema, nullptr, nullptr));
    // Once the schema is found, a caller that passes out_schema owns a reference even if the key
    // is missing and the result is null. If the schema is not found, out_schema is left untouched,
    // so callers must start it at nullptr.
    if (out_schema)
        *out_schema = schema;
    else
        g_settings_schema_unref(schema);
    return settings;
}

// The strings and the desktop list are borrowed, and copying a KeySource shares the same
// underlying array. Desktop names must be lower-case for desktop_is.
struct KeySource {
    const char* schema;
    const char* key;
    std::initializer_list<std::string_view> desktops;
};

// GNOME's dark picture when the interface prefers dark and the schema has that key.
const char* gnome_key() {
    auto iface = settings_with_key("org.gnome.desktop.interface", "color-scheme");
    if (!iface)
        return "picture-uri";
    gchar* scheme = g_settings_get_string(iface.get(), "color-scheme");
    const bool dark = scheme && std::string_view(scheme) == "prefer-dark";
    g_free(scheme);
    if (!dark)
        return "picture-uri";
    GSettingsSchema* schema = nullptr;
    // Older schemas can lack the dark key, and reading a key that a schema does not have aborts
    // the process, so its presence is tested before its name is handed to read_key.
    auto bg = settings_with_key("org.gnome.desktop.background", "picture-uri-dark", &schema);
    const bool has_dark = bg != nullptr;
    if (schema)
        g_settings_schema_unref(schema);
    return has_dark ? "picture-uri-dark" : "picture-uri";
}

// The key's value when this desktop runs or the user has set it; else none (a default of a desktop that is
// not running says nothing about this one).
std::optional<std::string> read_key(const KeySource& k, bool desktop_running) {
    auto settings = settings_with_key(k.schema, k.key);
    if (!settings)
        return std::nullopt;
    if (!desktop_running) {
        // g_settings_get_string would also return the schema's default. The user value is null
        // unless one was stored, which tells the two apart; it comes with a reference that has to
        // be dropped.
        GVariant* user = g_settings_get_user_value(settings.get(), k.key);
        if (!user)
            return std::nullopt;
        g_variant_unref(user);
    }
    gchar* value = g_settings_get_string(settings.get(), k.key);
    std::optional<std::string> out;
    if (value)
        out = path_from_setting(value);
    g_free(value);
    return out;
}

// XFCE keeps one "last-image" per monitor and workspace; the one of the monitor under the point first.
std::optional<std::string> xfce_picture(Point p) {
    // The 800 ms bound keeps a hanging xfconf-query from blocking the lookup. Without a listing
    // the caller simply moves on to its next source.
    auto listing =
        run_bounded({"xfconf-query", "-c", "xfce4-desktop", "-l", "-v"}, std::chrono::milliseconds(800), 1u << 20);
    if (!listing)
        return std::nullopt;
    std::optional<std::string> monitor_name;
    // If no monitor is found or it has no name, nothing can become preferred and the first usable
    // picture is returned.
    if (auto m = find_monitor(list_monitors(), p.x, p.y); m && m->name)
        monitor_name = *m->name;
    std::optional<std::string> first, preferred;
    std::string_view rest(*listing);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto space = line.find_first_of(" \t");
        if (space == std::string_view::npos)
            continue;
        std::string_view prop = line.substr(0, space);
        if (!prop.ends_with("/last-image"))
            continue;
        // The value runs from the first non-blank character to the end of the line, so a path with
        // spaces stays whole: ".../last-image  /home/a b.png" gives "/home/a b.png".
        auto value_at = line.find_first_not_of(" \t", space);
        if (value_at == std::string_view::npos)
            continue;
        auto path = path_from_setting(line.substr(value_at));
        // Unusable entries are dropped before either choice is recorded, so a stale path for the
        // right monitor cannot displace a picture that still exists.
        if (!path || !usable_picture(*path))
            continue;
        if (!first)
            first = path;
        // The slash after the name makes the match exact: "/monitorDP-1/" is not found in
        // "/monitorDP-10/workspace0/last-image".
        if (!preferred && monitor_name &&
            prop.find("/monitor" + *monitor_name + "/") != std::string_view::npos)
            preferred = path;
    }
    return preferred ? preferred : first;
}

} // namespace

std::string picture_extension(std::string_view path) {
    auto slash = path.rfind('/');
    // Cutting the folders off first keeps their dots out of it: "/a.d/sea" gives an empty
    // extension, while "/a.d/Sea.HEIC" gives "heic". A hidden file such as ".png" has none either.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// The name is checked before the file system is touched, and the contents are not looked at.
// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
bool usable_picture(const std::string& path) {
    const std::string ext = picture_extension(path);
    if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) == kPictureExtensions.end())
        return false;
    // Opened first, then asked: the answer is about the file that was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    // A folder can also be opened for reading, so a successful open is not enough; fstat is what
    // rejects folders, devices and pipes.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

std::optional<std::string> path_from_setting(std::string_view value) {
    // Settings tools sometimes leave the quotes of a GVariant text in place.
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // Runs after the trailing blanks are gone, so that the closing quote is the last character.
    // The size test keeps a lone quote from being taken as both ends.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
    if (value.starts_with("file://")) {
        std::string uri(value);
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path)
            return std::nullopt;
        std::string out(path);
        g_free(path);
        return out;
    }
    if (value.starts_with("/"))
        return std::string(value);
    return std::nullopt;
}

std::optional<fs::path> cache_folder() {
    // A relative or empty XDG_CACHE_HOME is ignored, as the XDG base directory rules ask. The
    // folder is only named here, not created.
    if (const char* env = std::getenv("XDG_CACHE_HOME"); env && env[0] == '/')
        return fs::path(env) / kAppIdentifier;
    if (auto home = home_folder())
        return *home / ".cache" / kAppIdentifier;
    return std::nullopt;
}

std::optional<std::string> save_root_pixmap(Point p) {
    GdkDisplay* gdk = gdk_display_get_default();
    // Under a Wayland display there is no X root window to read through GDK, and the Xlib calls
    // below need a real X connection.
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk))
        return std::nullopt;
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk);
    const Window root = DefaultRootWindow(dpy);

    Pixmap pixmap = None;
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        // True means the atom is looked up but not created; if no client ever used the name, the
        // property cannot exist.
        Atom atom = XInternAtom(dpy, name, True);
        if (atom == None)
            continue;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib hands format 32 items back as unsigned long, even where that is 64 bits wide, hence
        // the cast below. Type, format and count are checked before the data is read as a pixmap
        // id.
        if (XGetWindowProperty(dpy, root, atom, 0, 1, False, XA_PIXMAP, &type, &format, &count, &after,
                               &data) == Success &&
            type == XA_PIXMAP && format == 32 && count == 1 && data)
            pixmap = Pixmap(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
        if (pixmap != None)
            break;
    }
    if (pixmap == None)
        return std::nullopt;

    // The pixmap belongs to another client and may be gone: X errors are trapped, never fatal.
    gdk_x11_display_error_trap_push(gdk);
    Window geo_root = 0;
    int gx = 0, gy = 0;
    unsigned pw = 0, ph = 0, border = 0, depth = 0;
    const bool have_geometry = XGetGeometry(dpy, pixmap, &geo_root, &gx, &gy, &pw, &ph, &border, &depth) != 0;
    int cx = 0, cy = 0;
    unsigned cw = pw, ch = ph;
    if (have_geometry) {
        const auto monitors = list_monitors();
        std::optional<MonitorInfo> m = find_monitor(monitors, p.x, p.y);
        if (!m && !monitors.empty())
            m = monitors.front();
        if (m) {
            // Both edges are clamped because XGetImage fails for an area outside the pixmap. With
            // a pixmap 1920 wide and a monitor at x 1280 of width 1280, x0 is 1280, x1 is 1920 and
            // cw is 640. If nothing overlaps, the whole pixmap is kept.
            const int x0 = std::clamp(m->x, 0, int(pw)), y0 = std::clamp(m->y, 0, int(ph));
            const int x1 = std::clamp(int(m->x + m->width), 0, int(pw));
            const int y1 = std::clamp(int(m->y + m->height), 0, int(ph));
            if (x1 > x0 && y1 > y0) {
                cx = x0, cy = y0, cw = unsigned(x1 - x0), ch = unsigned(y1 - y0);
            }
        }
    }
    XImage* image = have_geometry && cw > 0 && ch > 0
                        ? XGetImage(dpy, pixmap, cx, cy, cw, ch, AllPlanes, ZPixmap)
                        : nullptr;
    // Waits until the server has answered everything sent so far, so that errors land inside the
    // trap and not after it is popped.
    XSync(dpy, False);
    const bool failed = gdk_x11_display_error_trap_pop(gdk) != 0;
    if (failed || !image) {
        if (image)
            XDestroyImage(image);
        return std::nullopt;
    }

    // An image of a pixmap carries no visual: its masks come from the screen's visual of the same depth.
    if (!image->red_mask && !image->green_mask && !image->blue_mask) {
        XVisualInfo want{};
        want.screen = DefaultScreen(dpy);
        want.depth = int(depth);
        want.c_class = TrueColor;
        int n = 0;
        XVisualInfo* found =
            XGetVisualInfo(dpy, VisualScreenMask | VisualDepthMask | VisualClassMask, &want, &n);
        if (found && n > 0) {
            image->red_mask = found[0].red_mask;
            image->green_mask = found[0].green_mask;
            image->blue_mask = found[0].blue_mask;
        }
        if (found)
            XFree(found);
        // Without a TrueColor visual of this depth there is no way to tell which bits are which
        // colour.
        if (!image->red_mask) {
            XDestroyImage(image);
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> bgra(std::size_t(cw) * ch * 4);
    // In this layout the bytes in memory are already blue, green, red and one spare, so they can
    // be copied without any masking. The spare byte is replaced by an opaque 255.
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                        image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                        image->blue_mask == 0xff;
    for (unsigned y = 0; y < ch; ++y) {
        std::uint8_t* out = bgra.data() + std::size_t(y) * cw * 4;
        if (direct) {
            // Rows are stepped by bytes_per_line because the image may pad them, while the output
            // is packed at cw * 4.
            const auto* in =
                reinterpret_cast<const std::uint8_t*>(image->data) + std::size_t(y) * image->bytes_per_line;
            for (unsigned x = 0; x < cw; ++x) {
                out[x * 4 + 0] = in[x * 4 + 0];
                out[x * 4 + 1] = in[x * 4 + 1];
                out[x * 4 + 2] = in[x * 4 + 2];
                out[x * 4 + 3] = 255;
            }
            continue;
        }
        // Other visuals: each channel scaled from its mask to 8 bits.
        auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
            // Must come before the shift, as counting trailing zeros of 0 is undefined. For a red
            // mask of 0xf800 the shift is 11 and max is 31, so a stored 16 becomes 16 * 255 / 31 =
            // 131 and 31 becomes 255.
            if (!mask)
                return 0;
            int shift = __builtin_ctzl(mask);
            unsigned long max = mask >> shift;
            return std::uint8_t(((pixel & mask) >> shift) * 255 / max);
        };
        for (unsigned x = 0; x < cw; ++x) {
            unsigned long px = XGetPixel(image, int(x), int(y));
            out[x * 4 + 0] = channel(px, image->blue_mask);
            out[x * 4 + 1] = channel(px, image->green_mask);
            out[x * 4 + 2] = channel(px, image->red_mask);
            out[x * 4 + 3] = 255;
        }
    }
    XDestroyImage(image);

    auto png = encode_png_rgba(bgra, cw, ch);
    auto folder = cache_folder();
    if (!png || !folder)
        return std::nullopt;
    // One name serves all monitors, so a call for a point on another monitor replaces the file
    // that an earlier returned path names.
    const fs::path path = *folder / "wallpaper.png";
    if (!write_file_atomically(path,
                               std::string_view(reinterpret_cast<const char*>(png->data()), png->size())))
        return std::nullopt;
    return path.string();
}

std::optional<std::string> find_desktop_picture(Point p) {
    // The key is chosen anew on each lookup, so a switch between light and dark takes effect at
    // the next call. The order of the sources array decides when the session names several
    // desktops.
    const KeySource gnome{
        "org.gnome.desktop.background", gnome_key(), {"gnome", "unity", "budgie", "ubuntu"}};
    const KeySource mate{"org.mate.background", "picture-filename", {"mate"}};
    const KeySource cinnamon{"org.cinnamon.desktop.background", "picture-uri", {"cinnamon", "x-cinnamon"}};
    const KeySource sources[] = {gnome, mate, cinnamon};

    // The running desktop's own setting first, then any key the user has set.
    for (const auto& k : sources)
        if (desktop_is(k.desktops))
            if (auto path = read_key(k, true); path && usable_picture(*path))
                return path;
    if (desktop_is({"xfce"}))
        if (auto path = xfce_picture(p))
            return path;
    // Desktops named by the session were already tried with their defaults allowed, so they are
    // left out of this pass.
    for (const auto& k : sources)
        if (!desktop_is(k.desktops))
            if (auto path = read_key(k, false); path && usable_picture(*path))
                return path;
    if (auto path = save_root_pixmap(p); path && usable_picture(*path))
        return path;
    return std::nullopt;
}

std::optional<std::string> LinuxPlatform::wallpaper_for_point(Point p) {
    return find_desktop_picture(p);
}

} // namespace kr
