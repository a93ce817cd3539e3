#pragma once
// Files dragged onto a window from another application reach its page as the events kr://drag-enter, -over,
// -drop and -leave ({"paths": [...], "position": {"x", "y"}}), with local paths from text/uri-list. Only a
// page that asked for them (webview|drag_drop) gets them; every other drag stays WebKit's. Main thread.

namespace kr {

class HostWindow;
class WebKitHost;

void install_file_drop(WebKitHost& host, HostWindow& window);
// Undoes install_file_drop on a view that outlives its window.
void remove_file_drop(HostWindow& window);

} // namespace kr
