#pragma once
// The capture session: freezing every display (or noting them, in live mode), one overlay per display, and
// the session's end. Threading: start_capture_session returns at once and captures on a thread of its own;
// end_snip_session and close_session_windows may be called from any thread.
#include "actions/action_targets.h"
#include "base/lifeline.h"
#include "platform/platform.h"
#include "windows/monitors.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kr {

class Application;

// Wires the feature into the application: its services, the action entry points,
// the image scheme. Before the first window.
void install_snip(Application& app);

void start_capture_session(Application& app, SnipPurpose purpose, SnipStart start);
void end_snip_session(Application& app);
void close_session_windows(Application& app);

std::vector<Rect> logical_monitor_rects(const std::vector<MonitorInfo>& monitors);

// The overlay reveal and its helpers (overlay_windows.cpp).
void reveal_overlays(Application& app, std::uint64_t seq);
// Both run on threads of their own, holding a pass of the application's lifeline.
// The load check gives the pages `limit` to report ready, then reveals those that did or fails the session.
void overlay_load_check(Application& app, std::uint64_t seq, const Lifeline::Pass& pass,
                        std::chrono::milliseconds limit);

// Takes the overlays of session `seq` off the screen and releases the keyboard without ending the session (a
// dialog of the shot's output needs both); resume_overlays shows them again. False when `seq` is not open.
bool suspend_overlays(Application& app, std::uint64_t seq);
void resume_overlays(Application& app, std::uint64_t seq);
// Ends the session only while `seq` is the open one: a late reply of an ended session leaves a newer alone.
void end_snip_session_of(Application& app, std::uint64_t seq);
void follow_cursor_focus(Application& app, std::uint64_t seq, const Lifeline::Pass& pass);

} // namespace kr
