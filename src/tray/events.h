#pragma once
// What a chosen menu item and a click on the status-bar icon do. Both run on the main thread, where the
// indicator delivers them; long work happens in the called functions' own threads and tasks.
#include <cstdint>
#include <string_view>

namespace kr {

class Application;

// Dispatches one menu item by its id (the ids build_tray_menu creates). Unknown and malformed ids are
// ignored.
void on_tray_menu(Application& app, std::string_view id);

// The panel is about to show the menu: the settings window, which most of its rows lead to or through, is
// made ahead, hidden. Main thread.
void on_tray_menu_opening(Application& app);

enum class TrayIconEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class TrayMouseButton : std::uint8_t { Left, Right, Middle };
enum class TrayButtonState : std::uint8_t { Down, Up };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    TrayMouseButton button = TrayMouseButton::Left;
    TrayButtonState state = TrayButtonState::Up;
};

// A left click released on the icon stops a running recording; everything else is ignored. Panels do not
// deliver left clicks to an indicator (they open its menu), so the indicator hands the middle click
// (secondary activation) over as this click.
void on_tray_icon(Application& app, const TrayIconEvent& event);

// The colour items' copy: plain text on the CLIPBOARD selection. Any thread; the write happens on the main
// thread.
void copy_text_to_clipboard(std::string text);

} // namespace kr
