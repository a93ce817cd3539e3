// A test X client that owns CLIPBOARD with a chosen table of targets.
//   clip_owner_fixture [--mode=normal|slow|hang] [--hang=TARGET] [--incr=BYTES] [--type=TARGET=TYPE]
//                      TARGET:=@FILE|TARGET:=TEXT ...
// normal answers at once; slow waits 3 s before answering data; hang never answers anything; --hang never
// answers requests for that one target; --type answers that target with another type than its own name (as
// owners answer TEXT with STRING or UTF8_STRING). Values larger
// than --incr (default 64 KiB) go by INCR. Prints "ready" once it owns the clipboard, leaves when it loses it.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a table of target names and byte values from the command line, takes CLIPBOARD with a
// window that is never mapped, then serves selection requests from that table in one
// single-threaded event loop. The connection is shared with intern(), so it has to be open before
// the first atom is looked up. A short value is answered in one property; a longer one becomes a
// Transfer, which moves on when the requestor deletes the property.
xcb_connection_t* c;

xcb_atom_t intern(const std::string& name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
}

// One INCR answer under way, with its own copy of the bytes. sent is the offset of the next chunk;
// done is set once the empty closing chunk is written, and the entry then stays in the list but is
// passed over.
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::string data;
    std::size_t sent = 0;
    bool done = false;
};

} // namespace

int main(int argc, char** argv) {
    std::string mode = "normal";
    std::size_t incr = 64 * 1024;
    std::vector<std::pair<std::string, std::string>> table;
    std::vector<std::string> hung;
    std::map<std::string, std::string> types;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--mode=", 0) == 0) { mode = a.substr(7); continue; }
        if (a.rfind("--incr=", 0) == 0) { incr = std::stoul(a.substr(7)); continue; }
        if (a.rfind("--hang=", 0) == 0) { hung.push_back(a.substr(7)); continue; }
        if (a.rfind("--type=", 0) == 0) {
            // The search starts after the prefix: in --type=TEXT=STRING the second '=' is at 11,
            // which gives TEXT and STRING.
            const auto eq = a.find('=', 7);
            if (eq == std::string::npos) return 2;
            types[a.substr(7, eq - 7)] = a.substr(eq + 1);
            continue;
        }
        // Splits at the first ":=", so a target may hold a plain '=' (text/plain;charset=utf-8)
        // and the value may hold ":=" again.
        const auto eq = a.find(":=");
        if (eq == std::string::npos) return 2;
        std::string value = a.substr(eq + 2);
        // Values from a file can carry NUL bytes, which an argument cannot.
        if (!value.empty() && value[0] == '@') {
            std::ifstream in(value.substr(1), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            value = ss.str();
        }
        table.emplace_back(a.substr(0, eq), value);
    }
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = intern("CLIPBOARD"), targets = intern("TARGETS"), incr_atom = intern("INCR");
    std::map<xcb_atom_t, std::string> values;
    std::map<xcb_atom_t, xcb_atom_t> answer_types;
    for (auto& [name, value] : table) {
        const xcb_atom_t a = intern(name);
        values[a] = value;
        // count() comes first because types[name] would insert an empty type for a target without
        // --type.
        answer_types[a] = types.count(name) ? intern(types[name]) : a;
    }
    std::vector<xcb_atom_t> hung_atoms;
    for (auto& name : hung) hung_atoms.push_back(intern(name));
    xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    if (!owner || owner->owner != w) return 1;
    std::free(owner);
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<Transfer> transfers;
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
        // The top bit only marks events sent by another client with SendEvent, so it is masked off
        // before comparing.
        const int type = ev->response_type & 0x7F;
        if (type == XCB_SELECTION_CLEAR) return 0;
        if (type == XCB_SELECTION_REQUEST && mode != "hang") {
            auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
            if (std::find(hung_atoms.begin(), hung_atoms.end(), req->target) != hung_atoms.end()) {
                std::free(ev);
                continue;
            }
            // Older clients may leave the property out; by convention the target's name then
            // serves as the property.
            xcb_atom_t property = req->property == XCB_ATOM_NONE ? req->target : req->property;
            if (req->target == targets) {
                std::vector<xcb_atom_t> list{targets};
                for (auto& [a, v] : values) list.push_back(a);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(list.size()), list.data());
            } else if (auto it = values.find(req->target); it != values.end()) {
                // TARGETS is answered above without this delay, so a reader sees the offer at once
                // and waits only for data.
                if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(3));
                if (it->second.size() > incr) {
                    // Property events must be selected before the INCR property is written, or the
                    // deletion that asks for the first chunk could be missed.
                    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, &mask);
                    const auto size = static_cast<std::uint32_t>(it->second.size());
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, incr_atom, 32, 1, &size);
                    transfers.push_back({req->requestor, property, answer_types[req->target], it->second});
                } else {
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, answer_types[req->target], 8,
                                        static_cast<std::uint32_t>(it->second.size()), it->second.data());
                }
            } else {
                // An unknown target is refused with a notify that names no property.
                property = XCB_ATOM_NONE;
            }
            xcb_selection_notify_event_t n{};
            n.response_type = XCB_SELECTION_NOTIFY;
            n.time = req->time;
            n.requestor = req->requestor;
            n.selection = req->selection;
            n.target = req->target;
            n.property = property;
            xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
            xcb_flush(c);
        } else if (type == XCB_PROPERTY_NOTIFY) {
            auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            if (pn->state == XCB_PROPERTY_DELETE) {
                for (auto& t : transfers) {
                    if (t.done || t.requestor != pn->window || t.property != pn->atom) continue;
                    // With the default limit, 150000 bytes go as 65536, 65536, 18928 and then 0.
                    // The empty write tells the requestor that the value is complete, so it must
                    // be sent too.
                    const std::size_t n = std::min(incr, t.data.size() - t.sent);
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                                        static_cast<std::uint32_t>(n), t.data.data() + t.sent);
                    t.sent += n;
                    if (n == 0) t.done = true;
                    xcb_flush(c);
                }
            }
        }
        std::free(ev);
    }
    return 0;
}
