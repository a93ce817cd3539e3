// The pin action. The clipboard is read through the program's one X11 reader on the action's own thread; the
// HTML (or the RTF conversion) is read on a helper thread that the action waits for at most two seconds, so
// an owner that never answers, or a slow conversion, costs the card its HTML and nothing else.
#include "actions/action_targets.h"
#include "actions/shortcut_action.h"
#include "base/bounded_run.h"
#include "base/tasks.h"
#include "clips/clip_fts.h"
#include "clips/clip_store.h"
#include "clips/clipboard_image.h"
#include "clips/x11_clipboard.h"
#include "lib/application.h"
#include "pin/clipboard_pin.h"
#include "pin/pins.h"
#include "platform/linux/linux_platform.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kr {
namespace {

constexpr std::size_t kReadCap = 32u << 20;
constexpr std::size_t kUnrtfOutputCap = 8u << 20;
constexpr const char* kRtfTargets[] = {"text/rtf", "application/rtf", "text/richtext"};

bool offers(const std::vector<std::string>& targets, const std::string& name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
}

std::string read_text() {
    X11Clipboard reader(X11Clipboard::Counting::None);
    if (!reader.connect())
        return {};
    auto targets = reader.read_targets();
    if (!targets)
        return {};
    // A card keeps its first kCardTextLimit code points (at most 4 bytes each), so only that head is read:
    // a text of any size pins its start, as the card shows it.
    constexpr std::size_t kTextHead = kCardTextLimit * 4 + 4;
    bool over = false;
    auto text = reader.read_text(*targets, kTextHead, over, true);
    return text ? cut_code_points(*text, kCardTextLimit) : std::string();
}

// The clipboard's HTML, else its RTF converted; any thread (its own X connection).
std::optional<std::string> read_html_or_rtf() {
    X11Clipboard reader(X11Clipboard::Counting::None);
    if (!reader.connect())
        return std::nullopt;
    auto targets = reader.read_targets();
    if (!targets)
        return std::nullopt;
    bool over = false;
    if (offers(*targets, "text/html"))
        if (auto body = reader.read_target("text/html", kReadCap, over)) {
            std::string html = decode_html(*body);
            if (!blank_text(html))
                return html;
        }
    for (const char* t : kRtfTargets) {
        if (!offers(*targets, t))
            continue;
        auto body = reader.read_target(t, kReadCap, over);
        if (body && !body->empty())
            return rtf_to_html(*body);
        break;
    }
    return std::nullopt;
}

// The HTML read on a helper thread; the waiter gives up at its deadline and a late answer is dropped with
// the slot.
class HtmlRead {
  public:
    HtmlRead() : m_slot(std::make_shared<Slot>()) {
        try {
            kr::tasks::detach_thread([slot = m_slot] {
                auto html = read_html_or_rtf();
                std::lock_guard lock(slot->mutex);
                slot->html = std::move(html);
                slot->done = true;
                slot->cv.notify_all();
            });
        } catch (const std::system_error&) {
            m_slot->done = true; // no thread: no HTML
        }
    }
    std::optional<std::string> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_slot->mutex);
        if (!m_slot->cv.wait_until(lock, deadline, [&] { return m_slot->done; }))
            return std::nullopt;
        return std::move(m_slot->html);
    }

  private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::string> html;
    };
    std::shared_ptr<Slot> m_slot;
};

} // namespace

std::string cut_code_points(std::string text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) {
            text.resize(i);
            break;
        }
    return text;
}

bool blank_text(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size())
        if (!is_white_space(next_code_point(text, i)))
            return false;
    return true;
}

std::optional<std::string> rtf_to_html(const std::string& rtf, std::chrono::milliseconds limit) {
    auto out = run_bounded({"unrtf", "--nopict", "--html"}, limit, kUnrtfOutputCap, rtf);
    if (!out || out->empty() || !g_utf8_validate(out->data(), gssize(out->size()), nullptr))
        return std::nullopt;
    return out;
}

void pin_from_clipboard(Application& app) {
    {
        X11Clipboard reader(X11Clipboard::Counting::None);
        if (reader.connect())
            if (auto targets = reader.read_targets())
                if (auto png = read_clipboard_image(reader, *targets, kReadCap))
                    if (pin_image(app, std::move(*png), std::nullopt))
                        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kHtmlWait;
    HtmlRead html_read;
    std::string text = read_text();
    std::optional<std::string> html = html_read.wait_until(deadline);
    if (html || !blank_text(text)) {
        pin_text_card(app, std::move(text), std::move(html));
        return;
    }
    app.action_targets().show_lookup_panel(
        app, LookupFailure{.action = static_cast<std::uint8_t>(ShortcutAction::Pin),
                           .text = "",
                           .error = "clipEmpty",
                           .source = "pin"});
}

std::optional<std::string> LinuxPlatform::read_clipboard_html() {
    return read_html_or_rtf();
}

} // namespace kr
