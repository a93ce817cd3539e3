// The pins library window's commands. The windows lock and the index lock are taken one after the other,
// never together; files are touched only after both are released.
#include "pin/pin_library.h"
#include "lib/application.h"
#include "lib/args.h"
#include "pin/pin_commands.h"
#include "pin/pin_index.h"
#include "pin/pins.h"
#include "shot/naming.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>

namespace kr {
namespace fs = std::filesystem;
namespace {

// Copies the two needed fields of each open window while the windows lock is held, so callers can
// take the index lock afterwards with nothing else held. An item shown in two windows gives two
// entries, in window order.
std::vector<OpenPin> open_pins(PinState& state) {
    return state.windows.with([](std::vector<PinWindow>& list) {
        std::vector<OpenPin> out;
        out.reserve(list.size());
        for (const auto& w : list)
            out.push_back(OpenPin{w.item_id, w.through});
        return out;
    });
}

void remove_image(const fs::path& dir, const std::string& id) {
    // Only ids of digits name a file; anything else never becomes a path.
    if (auto path = pin_image_path(dir, id)) {
        // With an error code passed in, a missing file or a failed removal throws nothing. The
        // code is not read, so an id without an image is simply passed over.
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

void pins_list(Application& app, Invoke&& inv) {
    PinState& state = app.states().pin;
    // The windows are copied before the items are read. These are two separate moments, so a
    // window that opens or closes in between is answered with its earlier state.
    const auto open = open_pins(state);
    inv.responder.resolve_text(pins_list_json(state.index.items(), open));
}

void pins_open(Application& app, Invoke&& inv) {
    auto id = Args(inv).required<std::string>("id");
    if (!id)
        return inv.responder.reject_message(id.error());
    PinState& state = app.states().pin;
    // The lookup comes first so that an unknown id is answered "gone" before the order, the index
    // file or any window changes.
    auto item = state.index.find(*id);
    if (!item)
        return inv.responder.reject_message("gone");
    // Should the entry vanish after the lookup, move_pin_first finds nothing and leaves the list
    // as it is.
    state.index.change([&](std::vector<PinItem>& list) { move_pin_first(list, *id, now_millis()); });
    state.index.save();
    // Async commands run on the task pool, where the window builder may wait for the main thread.
    try {
        // The new order is already saved here, so a window that fails to open rejects the call but
        // leaves the entry first.
        open_pin_window(app, *item, std::nullopt);
    } catch (const std::exception& e) {
        return inv.responder.reject_message(e.what());
    }
    inv.responder.resolve_null();
}

void pins_delete(Application& app, Invoke&& inv) {
    auto id = Args(inv).required<std::string>("id");
    if (!id)
        return inv.responder.reject_message(id.error());
    PinState& state = app.states().pin;
    // An id that matches nothing erases nothing, and the command still saves, sends the event and
    // answers null.
    state.index.change([&](std::vector<PinItem>& list) {
        std::erase_if(list, [&](const PinItem& item) { return item.id == *id; });
    });
    // The id is the caller's own text, not that of a record found, so remove_image's check for
    // digits is what stops "../outside" from becoming a path.
    remove_image(state.index.dir(), *id);
    state.index.save();
    emit_pins_changed(app);
    inv.responder.resolve_null();
}

void pins_clear(Application& app, Invoke&& inv) {
    PinState& state = app.states().pin;
    const auto open = open_pins(state);
    std::vector<PinItem> gone;
    // The dropped entries are carried out of the callback so their files can be removed after the
    // lock is released. With entries d, c, b and windows on b and d, the list becomes d, b and c
    // is in gone.
    state.index.change([&](std::vector<PinItem>& list) { gone = keep_open_pins(list, open); });
    for (const auto& item : gone)
        remove_image(state.index.dir(), item.id);
    state.index.save();
    emit_pins_changed(app);
    inv.responder.resolve_null();
}

void pins_copy(Application& app, Invoke&& inv) {
    auto id = Args(inv).required<std::string>("id");
    if (!id)
        return inv.responder.reject_message(id.error());
    // This handler only reads the index, so unlike delete and clear it neither saves nor sends the
    // event.
    auto item = app.states().pin.index.find(*id);
    if (!item)
        return inv.responder.reject_message("gone");
    if (auto r = copy_pin_content(app, *item); !r)
        return inv.responder.reject_message(r.error());
    inv.responder.resolve_null();
}

void pins_save(Application& app, Invoke&& inv) {
    Args args(inv);
    auto id = args.required<std::string>("id");
    if (!id)
        return inv.responder.reject_message(id.error());
    // Both arguments are checked before the lookup, so a missing stamp is reported as such even
    // when the id is unknown.
    auto stamp = args.required<std::string>("stamp");
    if (!stamp)
        return inv.responder.reject_message(stamp.error());
    auto item = app.states().pin.index.find(*id);
    if (!item)
        return inv.responder.reject_message("gone");
    // The answer is given in the save's callback, which may run after this handler has returned.
    // The responder is therefore moved out of inv, and copies of the callback share the one
    // object.
    auto responder = std::make_shared<Responder>(std::move(inv.responder));
    save_image_per_settings(app, *item, sanitize_stamp(*stamp), true, [responder](Result<void> r) {
        if (r)
            responder->resolve_null();
        else
            responder->reject_message(r.error());
    });
}

void pins_through_off(Application& app, Invoke&& inv) {
    // Pass-through is kept in the window entries that open_pins reads, not in the records, so
    // there is nothing to save in the index.
    clear_pins_through(app);
    inv.responder.resolve_null();
}

} // namespace

std::string pins_list_json(const std::vector<PinItem>& items, const std::vector<OpenPin>& open) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        // Comparing with this size shows whether write_pin_item added anything, so only the
        // record's own closing brace is taken off. {"id":"7"} loses its brace and ends as
        // {"id":"7","open":true,"through":false}.
        const std::size_t start = out.size();
        write_pin_item(out, items[i], false);
        // The record's own object, closed again after the two window fields.
        if (out.size() > start && out.back() == '}')
            out.pop_back();
        auto first = std::find_if(open.begin(), open.end(),
                                  [&](const OpenPin& p) { return p.item_id == items[i].id; });
        const bool is_open = first != open.end();
        out += is_open ? ",\"open\":true" : ",\"open\":false";
        // is_open is tested first because first may be the end iterator, which must not be
        // dereferenced.
        out += is_open && first->through ? ",\"through\":true}" : ",\"through\":false}";
    }
    out += ']';
    return out;
}

bool move_pin_first(std::vector<PinItem>& list, const std::string& id, std::uint64_t at) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PinItem& p) { return p.id == id; });
    if (it == list.end())
        return false;
    // The entry is moved out before the erase, which shifts later entries over its place. Moving a
    // in c, b, a gives a, c, b, and only a gets the new time.
    PinItem item = std::move(*it);
    list.erase(it);
    item.at = at;
    list.insert(list.begin(), std::move(item));
    return true;
}

std::vector<PinItem> keep_open_pins(std::vector<PinItem>& list, const std::vector<OpenPin>& open) {
    std::vector<PinItem> kept, gone;
    for (auto& item : list) {
        const bool shown =
            std::any_of(open.begin(), open.end(), [&](const OpenPin& p) { return p.item_id == item.id; });
        (shown ? kept : gone).push_back(std::move(item));
    }
    // By now each entry of list has been moved into one of the two vectors, so the list holds only
    // emptied items until this assignment.
    list = std::move(kept);
    return gone;
}

Result<void> register_pin_library_commands(Application& app) {
    CommandRegistry& reg = app.commands();
    using Fn = void (*)(Application&, Invoke &&);
    const std::pair<CommandSpec, Fn> table[] = {
        {{"pins_list", CommandKind::Sync, Owner::Pins}, pins_list},
        {{"pins_delete", CommandKind::Sync, Owner::Pins}, pins_delete},
        {{"pins_clear", CommandKind::Sync, Owner::Pins}, pins_clear},
        {{"pins_copy", CommandKind::Sync, Owner::Pins}, pins_copy},
        {{"pins_through_off", CommandKind::Sync, Owner::Pins}, pins_through_off},
        {{"pins_open", CommandKind::Async, Owner::Pins}, pins_open},
        {{"pins_save", CommandKind::Async, Owner::Pins}, pins_save},
    };
    // The handlers hold app by reference, so it must outlive the registry's entries. The first
    // failure ends the loop and is returned; commands added before it stay registered.
    for (const auto& [spec, fn] : table)
        if (auto r = reg.add(spec, [&app, fn](Invoke&& inv) { fn(app, std::move(inv)); }); !r)
            return r;
    return {};
}

} // namespace kr
