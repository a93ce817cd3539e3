/*
 * Shows the small card that tells how a recording ended, failed to start or is still being
 * finished, and carries out the button pressed on it. The card shown last is kept in RecState's
 * last_card under card_mutex, so later calls and a page that asks again read the same one. A
 * separate counter, card_gen, says which showing is current: a new showing or an action raises it,
 * and a timer thread holding an older number gives up. Finishing cards start no timer here, while
 * result cards do.
 */
#include "record/flows.h"

#include "base/tasks.h"
#include "desktop/reveal.h"
#include "lib/application.h"
#include "video/convert_commands.h"
#include "video/player.h"
#include "windows/monitors.h"

#include <thread>

namespace kr {
namespace {
using namespace std::chrono_literals;

// The right and bottom edges lie outside: for x 100 and width 300, a pointer at 399.9 is inside
// and one at 400 is not.
bool inside(Rect r, Point p) {
    return p.x >= r.x && p.y >= r.y && p.x < r.x + r.w && p.y < r.y + r.h;
}

// Runs on its own thread for the life of one card, polling every 250 ms. It holds app by
// reference, so app must outlive the thread.
void hide_timer(Application& app, std::uint64_t gen, Rect card_rect, int seconds) {
    RecState& st = app.states().rec;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(250ms);
        if (st.card_gen.load() != gen)
            return;
        // A pointer resting on the card restarts the full count, so the card stays while it is
        // being read or clicked.
        if (inside(card_rect, cursor_location(app)))
            start = std::chrono::steady_clock::now();
        // The cast drops the fraction: 4.9 s counts as 4, so a 5 second card hides at the first
        // poll at or after 5.0 s.
        const auto whole =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (whole.count() < seconds)
            continue;
        // Only the timer of the card still shown hides it.
        std::uint64_t expected = gen;
        // Check and claim are one atomic step. If a new card moved the counter from 7 to 8 since
        // the load above, the exchange fails and the new card stays up.
        if (st.card_gen.compare_exchange_strong(expected, gen + 1))
            hide_window_if_open(app, "reccard");
        return;
    }
}

} // namespace

int card_seconds(const RecCard& card) {
    return card.error || card.note ? 8 : 5;
}

// The keys error and note are present even when empty, as null; finishing, progress and waiting
// exist only while the files are being finished, so a reader must allow for their absence.
OrderedJson rec_card_json(const RecCard& card) {
    OrderedJson j = OrderedJson::object();
    j["seq"] = card.seq;
    j["kind"] = rec_kind_text(card.kind);
    j["path"] = card.path;
    j["name"] = card.name;
    j["duration"] = card.duration;
    j["error"] = card.error ? OrderedJson(*card.error) : OrderedJson(nullptr);
    j["note"] = card.note ? OrderedJson(*card.note) : OrderedJson(nullptr);
    OrderedJson parts = OrderedJson::array();
    for (const auto& p : card.parts)
        parts.push_back(p);
    j["parts"] = std::move(parts);
    if (card.finishing) {
        j["finishing"] = true;
        j["progress"] = card.progress ? OrderedJson(*card.progress) : OrderedJson(nullptr);
        j["waiting"] = card.waiting;
    }
    return j;
}

// Called again for the same seq to update the figures. With show false the stored card and the
// page are updated, but no window is built or moved and card_gen stays, so a card the user closed
// is not brought back.
void show_finishing_card(Application& app, RecCard card, bool show) {
    card.finishing = true;
    HostWindow* window = show ? build_recording_window(app, "reccard", kRecCardWidth, kRecCardHeight) : nullptr;
    RecState& st = app.states().rec;
    {
        std::lock_guard lock(st.card_mutex);
        // A newer figure keeps what an earlier refused start told.
        if (st.last_card && st.last_card->finishing && st.last_card->seq == card.seq)
            card.waiting = card.waiting || st.last_card->waiting;
        st.last_card = card;
    }
    if (window)
        ++st.card_gen; // an older card's timer no longer hides this one
    // With the replace handler, bytes that are not valid UTF-8, possible in a Linux path, become a
    // replacement character; the default handler would throw.
    app.events().emit_to("reccard", "rec:card",
                         rec_card_json(card).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    if (window)
        (void)app.platform().show_window_at(*window, reccard_position(monitor_for(app)));
}

void tell_start_waits(Application& app) {
    RecState& st = app.states().rec;
    if (!st.finishing.load())
        return;
    std::optional<RecCard> card;
    {
        // The card is copied and the lock released before show_finishing_card, which takes
        // card_mutex itself.
        std::lock_guard lock(st.card_mutex);
        if (st.last_card && st.last_card->finishing)
            card = st.last_card;
    }
    if (!card)
        return;
    card->waiting = true;
    show_finishing_card(app, std::move(*card), true);
}

void show_result_card(Application& app, RecCard card) {
    // Without a window nothing is stored, so last_card keeps its former value.
    HostWindow* window = build_recording_window(app, "reccard", kRecCardWidth, kRecCardHeight);
    if (!window)
        return;
    RecState& st = app.states().rec;
    {
        std::lock_guard lock(st.card_mutex);
        st.last_card = card;
    }
    // The raised number retires the timer of the card before and is handed to this card's own
    // timer.
    const std::uint64_t gen = ++st.card_gen;
    app.events().emit_to("reccard", "rec:card",
                         rec_card_json(card).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    const Point at = reccard_position(monitor_for(app));
    (void)app.platform().show_window_at(*window, at);
    const Rect rect{at.x, at.y, double(kRecCardWidth), double(kRecCardHeight)};
    kr::tasks::detach_thread([&app, gen, rect, seconds = card_seconds(card)] {
        hide_timer(app, gen, rect, seconds);
    });
}

void rec_card_action(Application& app, const std::string& action) {
    RecState& st = app.states().rec;
    std::optional<RecCard> card;
    {
        std::lock_guard lock(st.card_mutex);
        card = st.last_card;
    }
    std::error_code ec;
    // A failed start has no path and an unfinished file must not be touched, so play, reveal, gif
    // and delete do nothing in those cases. The error code form keeps a failed check from
    // throwing.
    const bool exists = card && !card->finishing && !card->path.empty() && std::filesystem::exists(card->path, ec);
    if (action == "settings") {
        const bool mic = card && card->error == std::string("noMic");
        (void)app.platform().open_privacy_pane(mic ? "microphone" : "screen");
    } else if (exists && action == "play") {
        play_media_file(app, card->path);
    } else if (exists && action == "reveal") {
        // The bus call waits for the file manager: never on the command's (main) thread.
        kr::tasks::detach_thread([path = card->path] { (void)reveal_in_file_manager(path); });
    } else if (exists && action == "gif") {
        (void)hand_recording_to_converter(app, card->path);
    } else if (exists && action == "delete") {
        // A file listed both as a part and as the path is removed once; the second remove finds
        // nothing, which is not an error.
        for (const auto& part : card->parts)
            std::filesystem::remove(part, ec);
        std::filesystem::remove(card->path, ec);
    }
    // Reached for every action, unknown ones included: the card closes and its timer, finding
    // another number, ends without hiding a later card.
    ++st.card_gen;
    hide_window_if_open(app, "reccard");
}

} // namespace kr
