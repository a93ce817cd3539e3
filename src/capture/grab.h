#pragma once
// Reading pixels from the X server: drawables through shared memory (XGetImage when it is refused), the
// root's children in stacking order, the program's own top-levels, and the rectangle grab itself.
#include "capture/geometry.h"
#include "capture/x_connection.h"
#include "platform/platform.h"

#include <cstdint>
#include <vector>

namespace kr::capture {

// Reads w x h pixels of a drawable at (x, y) into `dst` (packed rows, 4 bytes a pixel as the server's
// 32-bit Z format gives them: B, G, R, X/A on a little-endian server); `opaque` sets every fourth byte to
// 255. The X error code on failure (0: the connection broke or the reply was short).
Result<void, std::uint8_t> read_drawable(CaptureConnection& conn, xcb_drawable_t drawable, std::int16_t x,
                                         std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t* dst,
                                         bool opaque = false);
// The same, appending the pixels to `out` (which may throw std::bad_alloc); on failure `out` may hold part
// of them.
Result<void, std::uint8_t> read_drawable(CaptureConnection& conn, xcb_drawable_t drawable, std::int16_t x,
                                         std::int16_t y, std::uint16_t w, std::uint16_t h,
                                         std::vector<std::uint8_t>& out, bool opaque = false);

// Shared-memory segments kept warm for the next read. Kept ones go back to the system (the server's
// mapping too) once no read has used them for a few seconds.
std::size_t kept_segments();

// A child of the root, bottom to top.
struct TopLevel {
    xcb_window_t id = 0;
    PixelRect outer; // including the border
    xcb_visualid_t visual = 0;
    bool viewable = false;
    bool input_only = false;
    bool override_redirect = false;
};
std::vector<TopLevel> root_children(CaptureConnection& conn);

// The XID bases of this process's X clients (X-Resource); empty when the extension is missing.
std::vector<std::uint32_t> own_client_bases(CaptureConnection& conn);
bool owned_by(const CaptureConnection& conn, const std::vector<std::uint32_t>& bases, xcb_window_t w);
// The root children that hold this program's windows: its own unmanaged windows and the window manager's
// frames around its clients.
std::vector<xcb_window_t> own_toplevels(CaptureConnection& conn, const std::vector<TopLevel>& children);

enum class GrabPath : std::uint8_t {
    Auto,     // one read of the root unless an own window meets the rectangle
    Direct,   // the root as the screen shows it
    Composed, // the stack composed without this program's windows
};

// capture_rect: the rectangle in points of the display holding its centre, without this program's windows
// and without the cursor; parts off the display are black. Any thread.
PResult<BgraImage> grab_rect(Rect rect, GrabPath path = GrabPath::Auto);

} // namespace kr::capture
