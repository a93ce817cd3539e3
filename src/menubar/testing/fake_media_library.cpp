// A stand-in media library for the hider's tests: the thirteen entry points, with a working menu-bar hider
// (state, callback, auto-collapse) and trivial answers everywhere else, plus controls a test drives in place
// of the user's clicks on the hider's arrow and the auto-collapse timer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
using BarStateFn = void (*)(void* ctx, std::int32_t collapsed);
using ProgressFn = std::int32_t (*)(void* ctx, double fraction);
using CamEventFn = void (*)(void* ctx, const char* event_json);

struct Bar {
    bool enabled = false;
    bool collapsed = false;
    double seconds = 0;
    BarStateFn callback = nullptr;
    void* context = nullptr;
    std::string calls = "[]"; // every apply as JSON, for the test to read
};
Bar g_bar;

char* reply(const char* json) {
    return strdup(json);
}
} // namespace

EXPORT char* cv_media_probe(const char*) {
    return reply(R"({"ok":false,"code":"failed"})");
}
EXPORT char* cv_media_convert(const char*, ProgressFn, void*) {
    return reply(R"({"ok":false,"code":"failed"})");
}
EXPORT void cv_media_free(char* text) {
    std::free(text);
}
EXPORT char* cv_rec_start(const char*) {
    return reply(R"({"ok":false,"code":"failed"})");
}
EXPORT void cv_rec_pause(std::int32_t) {}
EXPORT char* cv_rec_status() {
    return reply(R"({"ok":true,"error":false,"level":0})");
}
EXPORT char* cv_rec_stop() {
    return reply(R"({"ok":false,"code":"idle"})");
}
EXPORT char* cv_cam_show(const char*) {
    return reply(R"({"ok":false,"code":"noCamera"})");
}
EXPORT void cv_cam_hide() {}
EXPORT char* cv_cam_devices() {
    return reply("[]");
}
EXPORT void cv_cam_listen(CamEventFn, void*) {}

// Stores callback, context and seconds; off clears the state, on sets it without calling back.
EXPORT void cv_bar_apply(std::int32_t enabled, std::int32_t collapsed, double seconds, BarStateFn cb,
                         void* ctx) {
    g_bar.callback = cb;
    g_bar.context = ctx;
    g_bar.seconds = seconds;
    g_bar.enabled = enabled != 0;
    g_bar.collapsed = g_bar.enabled && collapsed != 0;
    std::string call =
        "{\"enabled\":" + std::to_string(enabled) + ",\"collapsed\":" + std::to_string(collapsed) +
        ",\"seconds\":" + std::to_string(static_cast<int>(seconds)) +
        ",\"callback\":" + (cb ? "true" : "false") + ",\"contextNull\":" + (ctx ? "false" : "true") + "}";
    g_bar.calls.insert(g_bar.calls.size() - 1, (g_bar.calls.size() > 2 ? "," : "") + call);
}

EXPORT std::int32_t cv_bar_collapsed() {
    return g_bar.collapsed ? 1 : 0;
}

// The user clicks the hider's arrow.
EXPORT void cvtest_bar_click_arrow() {
    if (!g_bar.enabled)
        return;
    g_bar.collapsed = !g_bar.collapsed;
    if (g_bar.callback)
        g_bar.callback(g_bar.context, g_bar.collapsed ? 1 : 0);
}

// The auto-collapse timer fires: collapses only when it runs (seconds > 0) and the hider is expanded.
EXPORT std::int32_t cvtest_bar_auto_collapse() {
    if (!g_bar.enabled || g_bar.seconds <= 0 || g_bar.collapsed)
        return 0;
    g_bar.collapsed = true;
    if (g_bar.callback)
        g_bar.callback(g_bar.context, 1);
    return 1;
}

EXPORT const char* cvtest_bar_calls() {
    return g_bar.calls.c_str();
}
EXPORT void cvtest_bar_reset() {
    g_bar = Bar{};
}
