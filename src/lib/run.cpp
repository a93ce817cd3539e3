#include "lib/run.h"

#include "base/main_thread.h"
#include "base/trace.h"
#include "lib/application.h"
#include "lib/setup.h"
#include "platform/host/web_engine.h"
#include "update/app_update.h"
#include "platform/linux/libraries.h"
#include "platform/platform.h"
#include "tray/tray.h"
#include "windows/settings_page.h"
#include "windows/window_opener.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace kr {
namespace {

// Seconds after the icon settled: by then the start's own work (shortcuts, set-up, the media library) is over.
constexpr guint kEngineSetUpAfterS = 3;

struct RunState {
    AppContext context;
    std::unique_ptr<Application> app;
    bool activated_once = false;
    int exit_code = 0;
    std::vector<std::string> args;
};

RunState* g_run = nullptr;

} // namespace

AppContext build_context_on_big_stack(const std::function<std::optional<AppContext>()>& builder) {
    struct Box {
        const std::function<std::optional<AppContext>()>* builder;
        std::optional<AppContext> ctx;
    } box{&builder, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* b = static_cast<Box*>(p);
            b->ctx = (*b->builder)();
            return nullptr;
        },
        &box);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start the configuration thread\n");
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (!box.ctx) {
        std::fprintf(stderr, "building the built-in configuration failed\n");
        std::exit(101);
    }
    return std::move(*box.ctx);
}

void fail_startup(const std::string& error) {
    std::fprintf(stderr, "启动失败 %s\n", error.c_str());
    std::exit(1);
}

namespace {

void on_startup(GApplication* gapp, gpointer) {
    trace_stamp("toolkit started");
    auto& rs = *g_run;
    // The program lives in the tray: closing the last window must not end it. Only the primary copy holds;
    // a second copy hands over and leaves.
    g_application_hold(gapp);
    rs.app = std::make_unique<Application>(rs.context, platform());
    rs.app->on_exit = [](int code) {
        g_run->exit_code = code;
        if (GApplication* a = g_application_get_default()) g_application_quit(a);
    };
    if (auto r = rs.app->install_commands(); !r) fail_startup(r.error());
    trace_stamp("commands installed");
    // The status icon first; the web engine and the pages made ahead, and the media library (which slows
    // the toolkit's start when loaded beside it), once the panel has the icon.
    auto started = setup_icon(*rs.app);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        std::exit(1);
    }
    trace_stamp("icon made");
    when_icon_settled([start = *started] {
        trace_stamp("icon registered");
        grab_shortcuts(*g_run->app);
        trace_stamp("shortcuts grabbed");
        preload_web_engine();
        start_loading_media_library([] {
            post_to_main([] {
                if (g_run->app) media_library_arrived(*g_run->app);
            });
        });
        if (auto r = setup_rest(*g_run->app, g_run->args, start); !r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::exit(1);
        }
        keep_settings_window_ready(*g_run->app);
        // The web engine's one-time set-up is done ahead, once the start is over, so that the first window from the
        // tray does not wait for it. A page or a web process kept ready would open faster still, but either one
        // alone is over the idle memory budget; this set-up fits in it (about 40 MiB, no process, no wake-up).
        g_timeout_add_seconds_full(G_PRIORITY_LOW, kEngineSetUpAfterS, +[](gpointer) -> gboolean {
            if (g_run->app) g_run->app->host().warm_up();
            return G_SOURCE_REMOVE;
        }, nullptr, nullptr);
        trace_stamp("set-up done");
    });
}

// The first activation is our own launch; every later one is a second copy handing over, or the
// application being opened again: both show the settings window.
void on_activate(GApplication*, gpointer) {
    auto& rs = *g_run;
    if (!rs.activated_once) {
        rs.activated_once = true;
        return;
    }
    open_window(*rs.app, WindowKind::Settings, std::nullopt);
}

} // namespace

void run(int argc, char** argv) {
    trace_stamp("main");
    mark_main_thread();
    // The web engine polls the system's memory use every few seconds in this process and in the web
    // process, so an idle tray would wake the machine all day; the program gives back its own memory when
    // idle instead. A value set by the user stands.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    // Saved first: once an update swaps the install tree, /proc/self/exe names the removed file.
    remember_launch(argc, argv);
    static RunState rs;
    g_run = &rs;
    for (int i = 1; i < argc; ++i) rs.args.emplace_back(argv[i]);

    // Any text in KR_DESKTOP_UPDATE_INSTALL, the empty one included, turns the single-instance guard off.
    const char* install = std::getenv("KR_DESKTOP_UPDATE_INSTALL");
    bool guarded = install == nullptr || !g_utf8_validate(install, -1, nullptr);

    rs.context = build_context_on_big_stack([] { return std::optional<AppContext>(build_context()); });

    trace_stamp("configuration built");
    GtkApplication* gapp = gtk_application_new(
        kAppIdentifier, guarded ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), nullptr);
    // A polite kill (logout, systemctl, Ctrl+C) takes the quit path: a running recording is finished first.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, +[](gpointer) -> gboolean {
            if (g_run->app)
                g_run->app->request_exit(0);
            else if (GApplication* a = g_application_get_default())
                g_application_quit(a);
            return G_SOURCE_CONTINUE;
        }, nullptr);
    // Our own arguments (--autostart) are read above; GApplication would refuse options it does not know.
    char* own_argv[] = {argv[0], nullptr};
    g_application_run(G_APPLICATION(gapp), 1, own_argv);

    int code = rs.exit_code;
    // The application is left standing: detached workers may still hold it, and the process ends right here.
    g_object_unref(gapp);
    if (code == Application::kRestartCode) {
        // Restart after an update: the program at the saved path, with the same arguments.
        std::string why = update::restart_into(saved_launch());
        std::fprintf(stderr, "[update] restart failed: %s\n", why.c_str());
        code = 1;
    }
    std::exit(code);
}

} // namespace kr
