// A stand-in for PackageKit on a private bus (the tests export it as DBUS_SYSTEM_BUS_ADDRESS): Resolve answers
// the packages it was given as available, InstallPackages "installs" one by writing its pair's mode files.
//   fake_packagekit --available NAME[=MODE,MODE...] ... --data DIR --install ok|hold|refuse|fail [--release FILE]
//                   [--modes-from DIR]
// MODE names a mode file ("eng-cat") written under DIR/apertium/modes on a good install: a copy of the one in
// --modes-from when it has one (the pair then really translates), else a placeholder. With --release, a good
// install waits until FILE exists, so that a test sees the download window before it goes. A held install
// writes DIR/install-held once it has been asked for.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The order of the interfaces matters: main exports interfaces[0] on the service path and
// service_call exports interfaces[1] on each transaction path. GDBus checks calls against these
// signatures before a handler runs, so transaction_call can unpack "(tas)" at once, which both of
// its methods take.
const char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.PackageKit">
    <method name="CreateTransaction"><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.PackageKit.Transaction">
    <method name="Resolve"><arg type="t" direction="in"/><arg type="as" direction="in"/></method>
    <method name="InstallPackages"><arg type="t" direction="in"/><arg type="as" direction="in"/></method>
    <signal name="Package"><arg type="u"/><arg type="s"/><arg type="s"/></signal>
    <signal name="ErrorCode"><arg type="u"/><arg type="s"/></signal>
    <signal name="Finished"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

std::map<std::string, std::vector<std::string>> g_available; // package → mode names it installs
fs::path g_data;
std::string g_install = "ok";
// Left empty without --release, which makes a good install finish at once.
fs::path g_release;
fs::path g_modes_from;
GDBusNodeInfo* g_node = nullptr;
// Keeps transaction paths distinct: the first is /1_fake, the next /2_fake.
int g_next = 1;

// With no destination named, the signal is broadcast, and clients tell transactions apart by path.
// The args come in as a floating variant that the emit call takes over, so callers have nothing to
// release.
void emit(GDBusConnection* bus, const char* path, const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(bus, nullptr, path, "org.freedesktop.PackageKit.Transaction", name, args, nullptr);
}

// Takes package ids as Resolve gives them and looks up the part before the first ';':
// "apertium-eng-cat;1.0;all;debian" becomes "apertium-eng-cat". A bare name works too, as find
// then gives npos. An unknown package writes no files, yet Finished is still sent.
void finish_install(GDBusConnection* bus, const char* path, const std::vector<std::string>& items) {
    for (const auto& id : items) {
        const std::string name = id.substr(0, id.find(';'));
        for (const auto& mode : g_available[name]) {
            fs::create_directories(g_data / "apertium" / "modes");
            const fs::path real = g_modes_from / (mode + ".mode"), to = g_data / "apertium" / "modes" / (mode + ".mode");
            std::error_code ec;
            // The error_code form makes a missing source return false instead of throwing, and
            // that leads to the placeholder. Overwriting lets the same package be installed again.
            if (g_modes_from.empty() || !fs::copy_file(real, to, fs::copy_options::overwrite_existing, ec))
                std::ofstream(to) << "apertium-destxt | lt-proc -z x.bin\n";
        }
    }
    // The first number is what tells the outcomes apart: 1 here, 2 on the "fail" path.
    emit(bus, path, "Finished", g_variant_new("(uu)", 1u, 50u));
}

// Answers the method call first and reports the results as signals afterwards, so a client has to
// subscribe before it calls.
void transaction_call(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    guint64 flags = 0;
    GVariantIter* names = nullptr;
    g_variant_get(params, "(tas)", &flags, &names);
    std::vector<std::string> items;
    const gchar* item = nullptr;
    // "&s" lends a pointer into params; emplace_back copies the text, so items stays valid after
    // the iterator is freed.
    while (g_variant_iter_next(names, "&s", &item))
        items.emplace_back(item);
    g_variant_iter_free(names);

    if (std::strcmp(method, "Resolve") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A name that was not given with --available gets no Package signal. Finished follows
        // either way, so a client learns that nothing was found by seeing it arrive alone.
        for (const auto& name : items)
            if (g_available.count(name))
                emit(bus, path, "Package",
                     g_variant_new("(uss)", 2u, (name + ";1.0;all;debian").c_str(), "translation data"));
        emit(bus, path, "Finished", g_variant_new("(uu)", 1u, 5u));
        return;
    }
    // InstallPackages
    if (g_install == "refuse") {
        // A refusal is an error on the call itself, with no signals after it; "fail" below accepts
        // the call and then reports the trouble by ErrorCode and Finished.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PackageKit.Transaction.RefusedByPolicy",
                                                   "not authorized");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_install == "hold") {
        // The temporary stream leaves an empty file behind; its existence is the message. The
        // --data directory must be there already, since a stream creates no directories.
        std::ofstream(g_data / "install-held"); // tells a test the install is under way
        return;                                 // never finishes: the window stays up
    }
    if (g_install == "fail") {
        emit(bus, path, "ErrorCode", g_variant_new("(us)", 10u, "download failed"));
        emit(bus, path, "Finished", g_variant_new("(uu)", 2u, 5u));
        return;
    }
    // Every other --install value lands here, not just "ok".
    if (g_release.empty()) {
        finish_install(bus, path, items);
        return;
    }
    // Lives on after the method call has returned, hence its own copies of the path and ids and
    // its own reference on the bus.
    struct Pending {
        GDBusConnection* bus;
        std::string path;
        std::vector<std::string> items;
    };
    // Looks for the release file every 20 ms from the main loop. Sleeping in the handler instead
    // would keep other D-Bus calls from being answered during the wait.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            if (!fs::exists(g_release))
                return G_SOURCE_CONTINUE;
            finish_install(p->bus, p->path.c_str(), p->items);
            return G_SOURCE_REMOVE;
        },
        new Pending{static_cast<GDBusConnection*>(g_object_ref(bus)), path, items},
        [](gpointer data) {
            // GLib runs this once the source is removed, after the install has used the data, so
            // the callback above must not free it.
            auto* p = static_cast<Pending*>(data);
            g_object_unref(p->bus);
            delete p;
        });
}

// CreateTransaction is the only method of this interface, so the name is not checked. The object
// is registered before its path is returned; otherwise the client's next call could find nothing
// there.
void service_call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
    const std::string path = "/" + std::to_string(g_next++) + "_fake";
    static const GDBusInterfaceVTable vtable = {transaction_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, path.c_str(), g_node->interfaces[1], &vtable, nullptr, nullptr, nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

} // namespace

int main(int argc, char** argv) {
    // Options are read strictly in pairs: an unknown key is skipped with its value, and a last
    // argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--available") {
            const auto eq = value.find('=');
            std::vector<std::string> modes;
            if (eq != std::string::npos) {
                std::string rest = value.substr(eq + 1);
                // For "eng-cat,cat-eng" the comma is at 7: "eng-cat" is stored, at becomes 8, and
                // the rest is stored as the last name. Because of <=, nothing after "=" gives one
                // empty name, not an empty list.
                for (std::size_t at = 0; at <= rest.size();) {
                    const auto comma = rest.find(',', at);
                    modes.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                    if (comma == std::string::npos)
                        break;
                    at = comma + 1;
                }
            }
            // Without "=", eq is npos and substr takes the whole value: the package is available
            // but installs no modes.
            g_available[value.substr(0, eq)] = modes;
        } else if (key == "--data") {
            g_data = value;
        } else if (key == "--install") {
            g_install = value;
        } else if (key == "--release") {
            g_release = value;
        } else if (key == "--modes-from") {
            g_modes_from = value;
        }
    }
    g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "fake_packagekit: %s\n", error->message);
        return 1;
    }
    static const GDBusInterfaceVTable vtable = {service_call, nullptr, nullptr, {}};
    // Exported before the name is requested, so whoever sees the name on the bus also finds the
    // object.
    g_dbus_connection_register_object(bus, "/org/freedesktop/PackageKit", g_node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.PackageKit", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            // A piped stdout is block-buffered; without the flush FakeSystem would wait for this
            // line forever.
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
        nullptr);
    g_main_loop_run(loop);
    return 0;
}
