#pragma once
// The capture code's own X connection. xcb is thread-safe, so one connection serves every capturing thread;
// X errors arrive as values on the request that caused them (checked requests and replies), never through
// Xlib's default handler, which ends the process.
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr::capture {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// Atoms interned once when the connection opens.
enum class AtomId : std::uint8_t {
    NetClientListStacking,
    NetClientList,
    NetWmPid,
    NetWmName,
    NetWmWindowType,
    NetWmState,
    NetWmDesktop,
    NetCurrentDesktop,
    NetWmWindowOpacity,
    NetFrameExtents,
    GtkFrameExtents,
    Utf8String,
    TypeDesktop,
    TypeDock,
    TypeToolbar,
    TypeMenu,
    TypeUtility,
    TypeSplash,
    TypeDialog,
    TypeDropdownMenu,
    TypePopupMenu,
    TypeTooltip,
    TypeNotification,
    TypeCombo,
    TypeDnd,
    TypeNormal,
    StateHidden,
    StateAbove,
    RootPixmap,
    XSettingsSelection,
    XSettingsSettings,
    Count
};

// Pixels of the screen, global.
struct PixelRect {
    std::int64_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelRect&) const = default;
};

class CaptureConnection {
public:
    ~CaptureConnection();
    CaptureConnection(const CaptureConnection&) = delete;
    CaptureConnection& operator=(const CaptureConnection&) = delete;

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_visualid_t root_visual = 0;
    std::uint8_t root_depth = 0;
    std::uint16_t screen_width = 0, screen_height = 0;
    std::uint32_t resource_mask = 0;
    bool lsb_first = true;
    bool has_shm = false, has_composite = false, has_render = false, has_res = false, has_randr = false;
    bool redirected = false;
    // Cleared when the server refuses shared memory (another host or IPC namespace): XGetImage from then on.
    std::atomic<bool> shm_works{true};

    xcb_render_pictformat_t rgb24 = 0, argb32 = 0;
    // The picture format of a visual, and whether it carries alpha; 0 when RENDER does not know it.
    xcb_render_pictformat_t format_of(xcb_visualid_t visual) const;
    bool format_has_alpha(xcb_render_pictformat_t format) const;

    xcb_atom_t atom(AtomId a) const { return m_atoms[std::size_t(a)]; }
    bool broken() const { return xcb_connection_has_error(c) != 0; }

    // Sends a no-op round trip and drops what the queue holds: errors of unchecked requests that nobody
    // waits for (a window gone during a composition) must not pile up.
    void sync_and_drain();

    static std::shared_ptr<CaptureConnection> open(const char* display);

private:
    CaptureConnection() = default;
    xcb_atom_t m_atoms[std::size_t(AtomId::Count)] = {};
    struct FormatEntry {
        xcb_visualid_t visual;
        xcb_render_pictformat_t format;
    };
    std::vector<FormatEntry> m_visual_formats;
    std::vector<xcb_render_pictformat_t> m_alpha_formats;
};

// The process's capture connection, opened on first use (and again when the server broke the old one).
// On opening it redirects the root's children (Composite, automatic), so every top-level keeps its whole
// contents off screen. None when the display cannot be opened.
std::shared_ptr<CaptureConnection> capture_connection();

// Typed property reads; none when the property is missing, of another format, or the window is gone.
std::optional<std::vector<std::uint32_t>> read_cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                                         std::uint32_t max_items = 4096);
std::optional<std::string> read_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop);

// The screen's pixel scale for the rectangles in points. X11 has one for all displays, GDK's window scale:
// GDK_SCALE when set, else the desktop's XSETTINGS value Gdk/WindowScalingFactor, else 1.
double capture_scale(const CaptureConnection& conn);

// An integer setting of an XSETTINGS property value (the manager's _XSETTINGS_SETTINGS); none when the
// blob is malformed or holds no integer of that name.
std::optional<std::int32_t> xsettings_int(std::string_view blob, std::string_view name);

// The displays in the server's order (RandR monitors, so `xrandr --setmonitor` splits count), in pixels;
// the whole screen when RandR gives none.
std::vector<PixelRect> list_displays(const CaptureConnection& conn);

} // namespace kr::capture
