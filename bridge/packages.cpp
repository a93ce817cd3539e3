/*
 * Maps a language pair to an Apertium package and asks PackageKit over D-Bus whether it can be
 * installed, or to install it. Both requests go through run_transaction, which opens its own bus
 * connection, calls one method and gathers the signals that on_signal writes into an Outcome.
 * Installing first resolves the package name to an id, since that is what the install call
 * receives. Answers about installability are cached under a mutex, and install_package clears that
 * cache after an attempt. The calls block, so they belong on a thread that may wait.
 */
#include "packages.h"

#include "languages.h"

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace cvb {
namespace {

// Debian's Apertium pairs by the ISO 639-3 keys of their languages. A pair package translates both ways.
struct PairPackage {
    std::string_view a, b, package;
};
// Keys must be spelled the way language_key returns them, or package_for will not find the row.
// One row serves both directions.
constexpr PairPackage kPairs[] = {
    {"eng", "spa", "apertium-eng-spa"}, {"fra", "spa", "apertium-fr-es"},    {"eng", "cat", "apertium-eng-cat"},
    {"spa", "cat", "apertium-spa-cat"}, {"spa", "ita", "apertium-spa-ita"},  {"spa", "por", "apertium-es-pt"},
    {"spa", "glg", "apertium-es-gl"},   {"spa", "ron", "apertium-es-ro"},    {"spa", "ast", "apertium-spa-ast"},
    {"spa", "arg", "apertium-spa-arg"}, {"eng", "glg", "apertium-en-gl"},    {"fra", "cat", "apertium-fra-cat"},
    {"cat", "ita", "apertium-cat-ita"}, {"por", "cat", "apertium-por-cat"},  {"por", "glg", "apertium-pt-gl"},
    {"eus", "spa", "apertium-eu-es"},   {"eus", "eng", "apertium-eu-en"},    {"afr", "nld", "apertium-afr-nld"},
    {"bel", "rus", "apertium-bel-rus"}, {"rus", "ukr", "apertium-rus-ukr"},  {"dan", "nor", "apertium-dan-nor"},
    {"nno", "nob", "apertium-nno-nob"}, {"swe", "dan", "apertium-swe-dan"},  {"swe", "nor", "apertium-swe-nor"},
    {"isl", "eng", "apertium-isl-eng"}, {"isl", "swe", "apertium-isl-swe"},  {"mkd", "eng", "apertium-mkd-eng"},
    {"mkd", "bul", "apertium-mkd-bul"}, {"epo", "eng", "apertium-eo-en"},    {"epo", "spa", "apertium-eo-es"},
    {"epo", "fra", "apertium-eo-fr"},   {"epo", "cat", "apertium-eo-ca"},    {"oci", "cat", "apertium-oc-ca"},
    {"oci", "spa", "apertium-oc-es"},   {"oci", "fra", "apertium-oci-fra"},  {"bre", "fra", "apertium-br-fr"},
    {"arg", "cat", "apertium-arg-cat"}, {"cat", "srd", "apertium-cat-srd"},  {"srd", "ita", "apertium-srd-ita"},
    {"urd", "hin", "apertium-urd-hin"}, {"pol", "szl", "apertium-pol-szl"},  {"ind", "msa", "apertium-ind-zlm"},
};

// Values of PackageKit's D-Bus interface.
constexpr guint64 kFilterNotInstalled = guint64(1) << 3;
// Flags travel as a bit set in which the enum value is the bit position, so value 1 becomes the
// number 2.
constexpr guint64 kOnlyTrusted = guint64(1) << 1;
constexpr guint32 kInfoAvailable = 2;
constexpr guint32 kExitSuccess = 1, kExitCancelled = 3;
constexpr guint32 kErrorTransactionCancelled = 17, kErrorNotAuthorized = 48;

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// What one transaction reported. An unset exit means that Finished has not arrived; call_error is
// filled only when the method call itself failed, in which case no signals are waited for.
struct Outcome {
    std::vector<std::pair<guint32, std::string>> packages; // info, package id
    std::optional<guint32> error;
    std::optional<guint32> exit;
    std::string call_error; // the D-Bus error of the method call itself
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
               gpointer data) {
    auto* out = static_cast<Outcome*>(data);
    const std::string_view member(name);
    // The type is checked before unpacking because g_variant_get requires a format that matches
    // the value.
    if (member == "Package" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uss)"))) {
        guint32 info = 0;
        const gchar* id = nullptr;
        // "&s" lends a pointer into params, valid only while params lives, so the id is copied
        // into a std::string below. The null skips the third field.
        g_variant_get(params, "(u&s&s)", &info, &id, nullptr);
        out->packages.emplace_back(info, id ? id : "");
    } else if (member == "ErrorCode" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 code = 0;
        g_variant_get(params, "(u&s)", &code, nullptr);
        out->error = code;
    } else if (member == "Finished" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 exit = 0, runtime = 0;
        g_variant_get(params, "(uu)", &exit, &runtime);
        out->exit = exit;
    }
}

// A connection of our own, not GLib's shared system-bus connection: that one raises SIGTERM in the whole process
// when the bus goes away (a restart of the system bus would end the program).
GDBusConnection* system_bus(GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!address)
        return nullptr;
    // The message-bus flag makes GLib register with the bus, which is needed to call services by
    // name. The caller owns the connection and must close and release it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// One transaction: created, subscribed to before the method runs (its signals may come before the reply), then
// waited for on a context of this thread's own. An unset limit waits until Finished or `abandoned`.
std::optional<Outcome> run_transaction(const char* method, GVariant* args, std::optional<std::chrono::milliseconds> limit,
                                       const std::atomic<bool>* abandoned) {
    // Takes over the floating reference, so args stays valid through the call and is released once
    // at the end, also when no connection could be made.
    g_variant_ref_sink(args);
    GMainContext* context = g_main_context_new();
    // Must come before the subscription: GLib delivers signals to the context that is the thread's
    // default at that moment, and the loop below iterates this one.
    g_main_context_push_thread_default(context);
    std::optional<Outcome> result;
    GError* error = nullptr;
    GDBusConnection* bus = system_bus(&error);
    if (bus) {
        GVariant* created = g_dbus_connection_call_sync(bus, kService, "/org/freedesktop/PackageKit", kService,
                                                        "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (created) {
            const gchar* path = nullptr;
            // path points into created, which is therefore released only after the last use of the
            // transaction.
            g_variant_get(created, "(&o)", &path);
            Outcome out;
            // The handler holds the address of the local out, so the subscription must end before
            // out goes out of scope.
            const guint id = g_dbus_connection_signal_subscribe(bus, kService, kTransaction, nullptr, path, nullptr,
                                                                G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &out, nullptr);
            GError* call_error = nullptr;
            // The 30 seconds cover only the reply to the call, not the work, whose end is
            // announced by Finished. Signals arriving meanwhile queue in the context until the
            // loop runs.
            GVariant* reply = g_dbus_connection_call_sync(bus, kService, path, kTransaction, method, args, nullptr,
                                                          G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &call_error);
            if (reply) {
                g_variant_unref(reply);
                const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
                // Ends on Finished, on abandonment, on a lost connection or at the deadline.
                // Without a limit the deadline is already past, but the !limit test keeps it from
                // being looked at.
                while (!out.exit && !(abandoned && abandoned->load()) && !g_dbus_connection_is_closed(bus) &&
                       (!limit || std::chrono::steady_clock::now() < deadline)) {
                    // Iterates without blocking and naps 5 ms when idle, so the abandoned flag and
                    // the deadline are noticed even if no signal comes.
                    if (!g_main_context_iteration(context, FALSE))
                        g_usleep(5000);
                }
            } else {
                gchar* remote = g_dbus_error_get_remote_error(call_error);
                // Prefers the D-Bus error name, which install_package searches for signs of
                // refusal; a local failure has only a message.
                out.call_error = remote ? remote : (call_error ? call_error->message : "error");
                g_free(remote);
                g_clear_error(&call_error);
            }
            g_dbus_connection_signal_unsubscribe(bus, id);
            // Drains what is still queued for this context while out is alive.
            while (g_main_context_iteration(context, FALSE)) {
            }
            // A wait that ended without Finished leaves result empty, so callers can tell it from
            // a transaction that reported failure.
            if (out.exit || !out.call_error.empty())
                result = std::move(out);
            g_variant_unref(created);
        }
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_clear_error(&error);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_variant_unref(args);
    return result;
}

// The id of an installable package of that name, if PackageKit has one.
std::optional<std::string> resolve_available(const std::string& package) {
    // The "^as" format expects a null-terminated array.
    const gchar* names[] = {package.c_str(), nullptr};
    auto out = run_transaction("Resolve", g_variant_new("(t^as)", kFilterNotInstalled, names),
                               std::chrono::seconds(10), nullptr);
    if (!out || out->exit != kExitSuccess)
        return std::nullopt;
    // Package ids have the form name;version;arch;data. Including the semicolon in the prefix
    // keeps a longer package name from matching.
    for (const auto& [info, id] : out->packages)
        if (info == kInfoAvailable && id.starts_with(package + ";"))
            return id;
    return std::nullopt;
}

std::mutex g_mutex;
// Answers by package name, both yes and no, kept until forget_package_answers; access only with
// g_mutex held.
std::map<std::string, bool> g_installable;

} // namespace

std::optional<std::string> package_for(const std::string& source, const std::string& target) {
    const std::string s = language_key(parse_language(source).code), t = language_key(parse_language(target).code);
    if (s.empty() || t.empty())
        return std::nullopt;
    // For Spanish to English, s is "spa" and t is "eng"; the second comparison finds the row
    // {"eng", "spa"}.
    for (const auto& p : kPairs)
        if ((p.a == s && p.b == t) || (p.a == t && p.b == s))
            return std::string(p.package);
    return std::nullopt;
}

bool package_installable(const std::string& package) {
    {
        std::lock_guard lock(g_mutex);
        if (auto it = g_installable.find(package); it != g_installable.end())
            return it->second;
    }
    // Asked without the lock, because the query can take many seconds. Two threads may then ask
    // about the same package; emplace keeps the first stored answer, and both return that one.
    const bool yes = resolve_available(package).has_value();
    std::lock_guard lock(g_mutex);
    return g_installable.emplace(package, yes).first->second;
}

void forget_package_answers() {
    std::lock_guard lock(g_mutex);
    g_installable.clear();
}

// Returns "" on success, "userCancelled" when authorization was refused or the transaction was
// cancelled, and "failed" otherwise. The install itself has no time limit; setting abandoned ends
// the wait, which gives "failed" unless Finished had already come.
std::string install_package(const std::string& package, const std::atomic<bool>* abandoned) {
    const auto id = resolve_available(package);
    if (!id)
        return "failed";
    const gchar* ids[] = {id->c_str(), nullptr};
    auto out = run_transaction("InstallPackages", g_variant_new("(t^as)", kOnlyTrusted, ids), std::nullopt, abandoned);
    // Cleared whatever the outcome, since an installed package no longer passes the not-installed
    // filter and a cached yes would be stale.
    forget_package_answers();
    if (!out)
        return "failed";
    if (!out->call_error.empty())
        return out->call_error.find("Refused") != std::string::npos ||
                       out->call_error.find("NotAuthorized") != std::string::npos ||
                       out->call_error.find("Cancel") != std::string::npos
                   ? "userCancelled"
                   : "failed";
    // A refusal can also come after the call was accepted, as an ErrorCode signal or as the exit
    // value. An unset optional equals none of these constants.
    if (out->error == kErrorNotAuthorized || out->error == kErrorTransactionCancelled || out->exit == kExitCancelled)
        return "userCancelled";
    // Success needs both a success exit and no reported error.
    return out->exit == kExitSuccess && !out->error ? "" : "failed";
}

} // namespace cvb
