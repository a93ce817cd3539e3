/*
 * Runs update checks and installs as one state machine shared by the background task and outside
 * callers. A check records a found release twice: version and notes in m_status for display, the
 * whole Release in m_pending for the installer. An install copies m_pending, downloads and
 * installs it, then asks the host to restart. Phase changes are made under m_status_mutex and
 * announced after it is released. Once an install has claimed the phase, checks leave the status
 * alone until that install fails.
 */
#include "update/updater.h"

#include "update/endpoint.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace kr::update {
namespace {

// Decodes each sequence to its code point, because byte patterns alone do not reveal overlong
// forms or surrogates. An empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For
        // C3 A9 the length is 2, the lead keeps 3, and 3 << 6 | 0x29 gives U+00E9.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

} // namespace

std::string single_line(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as negative and land in the control
        // branch; UTF-8 text passes through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (u < 0x20 || u == 0x7f)
            out += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
        else
            out += c;
    }
    return out;
}

std::optional<std::string> UpdateHost::env(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

bool UpdateHost::sleep_for(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
}

void UpdateHost::diagnostic(std::string_view line) {
    // Text and line break go out in a single write call, which keeps lines from different threads
    // from being split at that point.
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

Updater::Updater(UpdateConfig config, UpdateHost& host, UpdateFacility& facility,
                 std::optional<std::string> not_updatable)
    : m_config(std::move(config)), m_not_updatable(std::move(not_updatable)), m_host(host), m_facility(facility) {}

UpdateStatus Updater::status_snapshot() const {
    std::lock_guard lock(m_status_mutex);
    UpdateStatus s = m_status;
    // Filled in on the copy; m_status itself is never given the running version.
    s.current = m_config.current_version;
    return s;
}

// Must be called without m_status_mutex held: the snapshot takes it, and std::mutex cannot be
// locked twice by one thread.
void Updater::emit_status() {
    m_host.emit_update_status(to_json(status_snapshot()));
}

std::optional<std::string> Updater::endpoint_override() const {
    auto v = m_host.env("KR_DESKTOP_UPDATE");
    // An unusable value counts as unset, so the built-in addresses apply. A usable text that is
    // not a proper address is kept here and makes the check fail later.
    if (!v || v->empty() || !valid_utf8(*v))
        return std::nullopt;
    return v;
}

bool Updater::configured() const {
    return !m_config.endpoints.empty() || endpoint_override().has_value();
}

// A check that cannot lead to an update says why at once, and never offers a release: a copy that cannot
// replace itself would otherwise offer one for ever and fail each install.
UpdateStatus Updater::refuse_check(const char* why) {
    {
        std::lock_guard lock(m_status_mutex);
        // A running install keeps its phase; the caller then gets that status instead of the
        // refusal.
        if (!install_running(m_status.phase)) {
            m_status.phase = UpdatePhase::Error;
            m_status.latest.reset();
            m_status.notes.reset();
            m_status.error = why;
        }
    }
    emit_status();
    m_host.rebuild_tray();
    return status_snapshot();
}

UpdateStatus Updater::check_update() {
    // A build without a release address has nothing to ask; nothing failed, so no diagnostic.
    if (!configured())
        return refuse_check(kUpdatesNotSetUp);
    if (m_not_updatable) {
        // The exchange lets only the first refusal write the diagnostic, even with simultaneous
        // checks; the status is still refused on each call.
        if (!m_refusal_told.exchange(true))
            m_host.diagnostic(std::string(kCheckFailedPrefix) + kNotOwnInstall + ": " +
                              single_line(*m_not_updatable));
        return refuse_check(kNotOwnInstall);
    }
    {
        std::lock_guard lock(m_status_mutex);
        // Tested and set in one step: a check must never turn a running download back into "checking".
        if (install_running(m_status.phase)) {
            // Built by hand because status_snapshot would lock the mutex that is already held
            // here.
            UpdateStatus s = m_status;
            s.current = m_config.current_version;
            return s;
        }
        m_status.phase = UpdatePhase::Checking;
        m_status.error.reset();
    }
    emit_status();

    // Starts as a success without a release, so the facility is asked unless the override address
    // below fails to parse.
    Result<std::optional<Release>> outcome = std::optional<Release>{};
    CheckRequest request{m_config.endpoints, m_config.current_version, m_config.check_timeout};
    if (auto override_text = endpoint_override()) {
        auto url = parse_update_address(*override_text);
        if (url)
            request.endpoints = {*url};
        else
            outcome = fail(url.error());
    }
    if (outcome)
        outcome = m_facility.check(request);

    if (!outcome)
        m_host.diagnostic(std::string(kCheckFailedPrefix) + single_line(outcome.error()));
    bool taken_over = false;
    {
        std::lock_guard lock(m_status_mutex);
        // An install that started while this check ran owns the phase and its release now; this
        // check's outcome is dropped.
        taken_over = install_running(m_status.phase);
        if (!taken_over) {
            if (!outcome) {
                // A failed check does not withdraw a release found earlier: it stays on offer,
                // with the error beside it. Without one, the phase becomes Error.
                m_status.phase = m_status.latest ? UpdatePhase::Available : UpdatePhase::Error;
                m_status.error = outcome.error();
            } else if (*outcome) {
                m_status.phase = UpdatePhase::Available;
                m_status.latest = (*outcome)->version;
                m_status.notes = (*outcome)->notes;
            } else {
                m_status.phase = UpdatePhase::Latest;
                m_status.latest.reset();
                m_status.notes.reset();
            }
        }
    }
    if (!taken_over && outcome) {
        std::lock_guard lock(m_pending_mutex);
        // Replaced by the found release, or cleared: one no longer offered must not stay installable.
        m_pending = *outcome;
    }
    emit_status();
    m_host.rebuild_tray();
    return status_snapshot();
}

// Goes back to Available and leaves m_pending in place, so the same release can be tried again.
void Updater::finish_install_failure(const std::string& why) {
    m_host.diagnostic(std::string(kInstallFailedPrefix) + single_line(why));
    {
        std::lock_guard lock(m_status_mutex);
        m_status.phase = UpdatePhase::Available;
        m_status.percent.reset();
        m_status.error = why;
    }
    emit_status();
    m_host.rebuild_tray();
}

Result<InstallOutcome> Updater::install_update_with_progress() {
    std::optional<Release> release;
    {
        std::lock_guard lock(m_pending_mutex);
        // A copy, so that a check finishing meanwhile can replace m_pending without changing what
        // is being installed.
        release = m_pending;
    }
    if (!release)
        return fail(std::string(kNothingToInstall));
    {
        std::lock_guard lock(m_status_mutex);
        // The "already running?" test and the switch to downloading are one step, so two requests at the
        // same moment cannot both download.
        if (install_running(m_status.phase))
            return InstallOutcome::AlreadyRunning;
        m_status.phase = UpdatePhase::Downloading;
        m_status.percent = 0;
        m_status.error.reset();
    }
    emit_status();
    m_host.rebuild_tray();

    std::uint64_t downloaded = 0;
    int last_percent = 0;
    // Holds references to locals of this function, so the facility may call it only during the
    // download.
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        if (!total || *total == 0)
            return;
        // With a total of 1000 bytes, 255 received gives 25, and 259 gives 25 again and is not
        // reported. The cap covers a server that sends more than it announced.
        int percent = static_cast<int>(std::min<std::uint64_t>(downloaded * 100 / *total, 100));
        if (percent == last_percent)
            return;
        last_percent = percent;
        {
            std::lock_guard lock(m_status_mutex);
            m_status.percent = percent;
        }
        emit_status();
        // The tray is rebuilt only at multiples of ten; a jump from 9 to 11 percent passes without
        // a rebuild.
        if (percent % 10 == 0)
            m_host.rebuild_tray();
    };
    auto package = m_facility.download(*release, on_chunk);
    if (!package) {
        finish_install_failure(package.error());
        return fail(package.error());
    }
    {
        std::lock_guard lock(m_status_mutex);
        // Still counts as a running install, so no check or second install can slip in between
        // download and installation.
        m_status.phase = UpdatePhase::Installing;
    }
    emit_status();
    if (auto ok = m_facility.install(*release, package->bytes()); !ok) {
        finish_install_failure(ok.error());
        return fail(ok.error());
    }
    // Recording is stopped before the restart is requested, since the host may end the process
    // inside that call. If it returns, the phase stays Installing and further install requests get
    // AlreadyRunning.
    m_host.stop_recording_on_exit();
    m_host.request_restart();
    return InstallOutcome::Restarting;
}

std::chrono::seconds Updater::first_check_delay() const {
    return endpoint_override() ? kFirstCheckDelayOverride : kFirstCheckDelay;
}

// Checks, and goes on to install only when KR_DESKTOP_UPDATE gives the address and
// KR_DESKTOP_UPDATE_INSTALL is exactly "1". With only built-in addresses the pass ends after the
// check and the user decides.
void Updater::auto_task_pass() {
    if (!configured())
        return;
    if (install_running(status_snapshot().phase))
        return;
    UpdateStatus status = check_update();
    // Looks at the known version, not the phase, so a release from an earlier check still counts
    // when this check failed.
    if (!status.latest || !endpoint_override())
        return;
    if (m_host.env("KR_DESKTOP_UPDATE_INSTALL") != std::optional<std::string>("1"))
        return;
    (void)install_update_with_progress();
}

void Updater::run_auto_task() {
    // A false answer here ends the task before any check. A host that answers true once and then
    // false gets exactly one pass.
    if (!m_host.sleep_for(first_check_delay()))
        return;
    while (true) {
        auto_task_pass();
        if (!m_host.sleep_for(kCheckInterval))
            return;
    }
}

} // namespace kr::update
