// The clipboard watcher: one thread that sleeps until CLIPBOARD changes owner (XFixes), it is woken (pause,
// settings), or the hourly prune is due; then it reads what the history keeps and stores it.
#include "clips/clipboard_shared.h"
#include "clips/clips.h"
#include "clips/x11_clipboard.h"
#include "lib/application.h"
#include "platform/linux/linux_platform.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace kr {
namespace {

constexpr std::int64_t kHour = 3'600'000;

int wake_fd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

// The reader lives on the watcher thread; nothing else calls snapshot_clipboard.
X11Clipboard& reader() {
    static auto* x = new X11Clipboard;
    return *x;
}

std::int64_t now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool same_app_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Width and height from the IHDR chunk; 0 and 0 when the header is not a PNG's.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be(16), be(20)};
}

void handle_snapshot(const WatcherLinks& links, ClipStore& store, const ClipCfg& cfg, ClipSnapshot snap) {
    const std::string app_name = links.app_name();
    for (const auto& skip : cfg.skip_apps)
        if (same_app_name(skip, app_name)) return;
    ClipRecord r;
    r.kind = !snap.files.empty() ? "file" : snap.png ? "image" : (snap.text && is_link_text(*snap.text)) ? "link" : "text";
    if (snap.text && snap.text->size() > kTextCap) return;
    std::string content;
    if (r.kind == "file") {
        for (std::size_t i = 0; i < snap.files.size(); ++i) content += (i ? "\n" : "") + snap.files[i];
    } else if (r.kind == "image") {
        content = *snap.png;
    } else {
        content = snap.text.value_or("");
    }
    r.hash = clip_fingerprint(r.kind, content);
    r.at = now_ms();
    if (r.kind == "image") std::tie(r.w, r.h) = png_size(*snap.png);
    r.text = std::move(snap.text);
    r.html = std::move(snap.html);
    r.rtf = std::move(snap.rtf);
    r.files = std::move(snap.files);
    if (snap.png) r.png = std::move(*snap.png);
    r.app = app_name;
    (void)store.store_clip(r);
}

} // namespace

void run_clip_watcher(const WatcherLinks& links) {
    X11Clipboard& x = reader();
    if (!x.connect()) {
        std::fprintf(stderr, "clipboard watcher: no X display\n");
        return;
    }
    // Whatever is on the clipboard at start is not recorded: only later copies move the count.
    std::int64_t last = clipboard_change_count();
    std::int64_t last_prune = 0;
    while (!(links.stop && links.stop->load())) {
        if (!x.pump()) {
            std::fprintf(stderr, "clipboard watcher: X connection lost\n");
            return;
        }
        const ClipCfg cfg = links.read_cfg();
        const bool paused = links.paused();
        const bool on = cfg.enabled && !paused;
        auto store = links.store();
        if (!on || !store) {
            // Off or paused: what changes meanwhile counts as seen, so turning on records only later copies.
            last = clipboard_change_count();
        } else {
            ClipPoll poll = links.snapshot(last);
            if (poll.kind != ClipPoll::Kind::Unchanged) last = poll.change_count;
            if (poll.kind == ClipPoll::Kind::Snapshot) handle_snapshot(links, *store, cfg, std::move(poll.snapshot));
            if (now_ms() - last_prune > kHour) {
                store->prune_clips();
                last_prune = now_ms();
            }
        }
        // Changes that arrived while reading are already counted: look at them before sleeping.
        if (on && clipboard_change_count() != last && !selection_copy_active().load()) continue;
        int timeout = -1;
        if (on) timeout = static_cast<int>(std::clamp<std::int64_t>(last_prune + kHour - now_ms() + 1, 0, kHour));
        pollfd fds[2] = {{x.fd(), POLLIN, 0}, {wake_fd(), POLLIN, 0}};
        ::poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            std::uint64_t n;
            (void)!::read(wake_fd(), &n, sizeof n);
        }
    }
}

ClipPoll LinuxPlatform::snapshot_clipboard(std::int64_t last_change_count) {
    return reader().snapshot(last_change_count);
}

ClipWatcher::ClipWatcher(WatcherLinks links) {
    links.stop = &m_stop;
    try {
        m_thread = std::thread([links = std::move(links)] {
            // Named so a stack dump, or a check that it ended, can tell it apart.
            ::pthread_setname_np(::pthread_self(), kClipWatcherThreadName);
            run_clip_watcher(links);
        });
    } catch (const std::system_error& e) {
        // At the process's thread limit: no history, but the program goes on.
        std::fprintf(stderr, "clipboard watcher: no thread could be made: %s\n", e.what());
    }
}

ClipWatcher::~ClipWatcher() {
    m_stop = true;
    wake_clip_watcher();
    if (m_thread.joinable()) m_thread.join();
}

void start_clip_watcher(Application& app) {
    const bool running = app.states().clip.with([](ClipState& s) { return s.watcher != nullptr; });
    if (running) return;
    WatcherLinks links{
        .read_cfg = [&app] { return read_clip_cfg(app); },
        .paused = [&app] { return clips_paused(app); },
        .store = [&app] { return clip_store(app); },
        .snapshot = [&app](std::int64_t last) { return app.platform().snapshot_clipboard(last); },
        .app_name = [&app] {
            auto front = app.platform().frontmost_app_info(false);
            return front && front->name ? *front->name : std::string();
        },
        .stop = nullptr,
    };
    auto watcher = std::make_shared<ClipWatcher>(std::move(links));
    app.states().clip.with([&](ClipState& s) {
        if (!s.watcher) s.watcher = std::move(watcher);
    });
    // A watcher made by a call that lost the race ends here, outside the lock its thread takes.
}

void stop_clip_watcher(Application& app) {
    // Taken out under the lock, ended outside it: the thread takes the same lock to reach the store.
    auto watcher = app.states().clip.with([](ClipState& s) { return std::exchange(s.watcher, nullptr); });
    watcher.reset();
}

void wake_clip_watcher() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd(), &one, sizeof one);
}

} // namespace kr
