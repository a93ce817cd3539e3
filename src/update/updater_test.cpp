/*
 * Drives an Updater against two fakes, one for the host program and one for the source of
 * releases, and checks the phases, events, call order and error texts that result. A test scripts
 * the fakes through their public fields, calls the updater or a command function, then compares
 * what the fakes recorded. Rig wires the three together, and tests that need another configuration
 * build their own updater. Hooks in the fake facility run code in the middle of a check or a
 * download, so overlapping operations are produced without relying on timing. The last test stands
 * apart and captures the real standard error to check the default diagnostic sink.
 */
#include "update/commands.h"
#include "update/updater.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <thread>

namespace kr::update {
namespace {

using namespace std::chrono_literals;

// Records every side effect in one ordered log so tests can check order as well as count.
class RecordingHost final : public UpdateHost {
  public:
    // Besides the full payload, keeps a short text form for the ordered log: "emit available" when
    // percent is null, "emit downloading 55" when it holds a number.
    void emit_update_status(const OrderedJson& payload) override {
        std::lock_guard lock(m_mutex);
        events.push_back(payload);
        log.push_back(
            "emit " + payload["phase"].get<std::string>() +
            (payload["percent"].is_null() ? "" : " " + std::to_string(payload["percent"].get<int>())));
    }
    void rebuild_tray() override { record("tray"); }
    void stop_recording_on_exit() override { record("stop-recording"); }
    void request_restart() override { record("restart"); }
    // A variable set to "" comes back as an empty string and a missing one as nothing, so tests
    // can script the two cases separately.
    std::optional<std::string> env(const char* name) override {
        std::lock_guard lock(m_mutex);
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Returns at once, so a day's wait costs no time. The duration is stored before the
    // comparison: with passes = 3 the first three calls answer true and the fourth answers false,
    // which leaves four entries in sleeps.
    bool sleep_for(std::chrono::seconds d) override {
        std::lock_guard lock(m_mutex);
        sleeps.push_back(d);
        return sleeps.size() <= passes;
    }
    void diagnostic(std::string_view line) override {
        std::lock_guard lock(m_mutex);
        diagnostics.emplace_back(line);
    }
    // Matches whole entries only: "emit checking" can be counted this way, but "emit downloading"
    // would find nothing because its entries end in a percentage.
    int count(const std::string& entry) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(log.begin(), log.end(), entry));
    }

    std::map<std::string, std::string> vars;
    // Tests read these fields directly, without the mutex, so they may do so only while no other
    // thread is calling the host.
    std::vector<OrderedJson> events;
    std::vector<std::string> log;
    std::vector<std::chrono::seconds> sleeps;
    std::vector<std::string> diagnostics;
    std::size_t passes = 1; // sleep_for answers true this many times

  private:
    // Takes the mutex itself and the mutex is not recursive, so a caller must not already hold it.
    void record(const char* what) {
        std::lock_guard lock(m_mutex);
        log.emplace_back(what);
    }
    std::mutex m_mutex;
};

Release release(const char* version, std::optional<std::string> notes = "Notes") {
    return Release{version, std::move(notes), "https://h/p.tar.gz", "sig", "0.1.18", 30s};
}

// Answers are copies of the public fields, so a scripted result stays in force for later calls
// until a test replaces it.
class FakeFacility final : public UpdateFacility {
  public:
    // The request is stored before the hook runs and the result is read after it, so a request
    // counts even while its check is still held up inside the hook.
    Result<std::optional<Release>> check(const CheckRequest& request) override {
        requests.push_back(request);
        if (during_check)
            during_check();
        return check_result;
    }
    // The order matters to the tests: the attempt is counted first, the hook can then hold the
    // download open, the chunks are reported, and only then does a scripted error end it. A
    // failing download therefore still shows progress beforehand.
    Result<Package> download(const Release&, const ChunkFn& on_chunk) override {
        ++downloads;
        if (during_download)
            during_download();
        for (auto [length, total] : chunks)
            on_chunk(length, total);
        if (download_error)
            return fail(*download_error);
        return std::vector<std::uint8_t>(3, 'x');
    }
    // Notes the version even when the scripted result is a failure, so installed lists attempts,
    // not successes.
    Result<void> install(const Release& r, std::span<const std::uint8_t>) override {
        installed.push_back(r.version);
        return install_result;
    }

    // The default is a successful check that found no release, which the updater treats
    // differently from a failed check.
    Result<std::optional<Release>> check_result = std::optional<Release>{};
    std::vector<CheckRequest> requests;
    std::function<void()> during_check, during_download;
    // Pairs of chunk length and announced total; an empty total means that no length was
    // announced.
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    std::optional<std::string> download_error;
    Result<void> install_result;
    std::vector<std::string> installed;
    int downloads = 0;
};

// The updater is given the host and the facility, so it is declared after them: members are built
// in this order and destroyed in reverse.
struct Rig {
    RecordingHost host;
    FakeFacility facility;
    Updater updater{
        UpdateConfig{"0.1.18", {"https://desktop.velmor.example/public/common/desktop/latest.json"}, 30s},
        host, facility};

    // Makes a release pending through an ordinary check. That check leaves its own entries in the
    // log and one entry in requests, so tests that compare the whole log call clear_log
    // afterwards.
    void find(const char* version) {
        facility.check_result = std::optional<Release>{release(version)};
        updater.check_update();
    }
    // Empties only the log and the events. Diagnostics, sleeps and the facility's counters keep
    // running, and later expectations must include what they already hold.
    void clear_log() {
        host.log.clear();
        host.events.clear();
    }
};

TEST(CheckUpdate, FoundReleaseBecomesAvailableWithVersionAndNotes) {
    Rig rig;
    rig.facility.check_result = std::optional<Release>{release("0.2.0", "Faster")};
    UpdateStatus s = rig.updater.check_update();
    // Comparing the whole text also fixes the order of the keys and shows that absent values
    // appear as null instead of being left out.
    EXPECT_EQ(
        to_json(s).dump(),
        R"({"current":"0.1.18","phase":"available","latest":"0.2.0","notes":"Faster","percent":null,"error":null})");
    EXPECT_EQ(rig.host.log, (std::vector<std::string>{"emit checking", "emit available", "tray"}));
    ASSERT_EQ(rig.facility.requests.size(), 1u);
    EXPECT_EQ(rig.facility.requests[0].timeout, 30s);
    EXPECT_EQ(rig.facility.requests[0].running_version, "0.1.18");
}

TEST(CheckUpdate, NothingFoundIsLatestAndClearsTheEarlierRelease) {
    Rig rig;
    rig.find("0.2.0");
    // A successful answer without a release is what withdraws the pending one; a failed check
    // keeps it, as the next test shows.
    rig.facility.check_result = std::optional<Release>{};
    UpdateStatus s = rig.updater.check_update();
    EXPECT_EQ(s.phase, UpdatePhase::Latest);
    EXPECT_FALSE(s.latest);
    EXPECT_FALSE(s.notes);
    // The withdrawn release must not be installable any more.
    rig.clear_log();
    auto r = rig.updater.install_update_with_progress();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "没有可装的新版本");
    EXPECT_EQ(rig.facility.downloads, 0);
    EXPECT_TRUE(rig.host.log.empty());
}

// Both cases give the same error and the same diagnostic. The phase depends on what was known
// before: without a release it is Error, with one it goes back to Available, so a network failure
// does not take away an update that was already found.
TEST(CheckUpdate, FailureWritesTheDiagnosticAndKeepsAKnownRelease) {
    struct Case {
        bool known_before;
        UpdatePhase phase;
    };
    for (Case c : {Case{false, UpdatePhase::Error}, Case{true, UpdatePhase::Available}}) {
        Rig rig;
        if (c.known_before)
            rig.find("0.2.0");
        rig.facility.check_result = fail(std::string("network down"));
        UpdateStatus s = rig.updater.check_update();
        EXPECT_EQ(s.phase, c.phase);
        EXPECT_EQ(s.error, "network down");
        EXPECT_EQ(s.latest.has_value(), c.known_before);
        EXPECT_EQ(rig.host.diagnostics, std::vector<std::string>{"[update] 查更新失败：network down"});
    }
}

TEST(CheckUpdate, NewCheckClearsTheLastError) {
    Rig rig;
    rig.facility.check_result = fail(std::string("x"));
    rig.updater.check_update();
    rig.clear_log();
    rig.facility.check_result = std::optional<Release>{};
    rig.updater.check_update();
    // After clear_log, event 0 is the one sent when the second check starts, so the old error is
    // already gone then and not just at the end.
    EXPECT_TRUE(rig.host.events.at(0)["error"].is_null());
}

TEST(CheckUpdate, EndpointOverrideReplacesTheConfiguredAddress) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> endpoint; // nothing: the check fails before the facility
    };
    // An unset, empty or undecodable value falls back to the configured address. A usable one
    // replaces the whole list, and text that is no address fails the check instead of falling
    // back.
    const Case cases[] = {
        {std::nullopt, "https://desktop.velmor.example/public/common/desktop/latest.json"},
        {"", "https://desktop.velmor.example/public/common/desktop/latest.json"},
        {std::string("\xff\xfe"),
         "https://desktop.velmor.example/public/common/desktop/latest.json"}, // not text
        {"http://127.0.0.1:8080/latest.json", "http://127.0.0.1:8080/latest.json"},
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.value)
            rig.host.vars["KR_DESKTOP_UPDATE"] = *c.value;
        UpdateStatus s = rig.updater.check_update();
        if (c.endpoint) {
            ASSERT_EQ(rig.facility.requests.size(), 1u);
            EXPECT_EQ(rig.facility.requests[0].endpoints, std::vector<std::string>{*c.endpoint});
        } else {
            EXPECT_TRUE(rig.facility.requests.empty());
            EXPECT_EQ(s.phase, UpdatePhase::Error);
            ASSERT_TRUE(s.error);
            // The wording of the address error is left open here; what counts is that the status
            // and the diagnostic carry the same text.
            EXPECT_EQ(rig.host.diagnostics.at(0), "[update] 查更新失败：" + *s.error);
        }
    }
}

// Asking without a pending release is answered to the caller alone: no event, no diagnostic, no
// change of phase. The command passes the same error on.
TEST(InstallUpdate, WithoutAReleaseFailsSilently) {
    Rig rig;
    auto r = rig.updater.install_update_with_progress();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "没有可装的新版本");
    EXPECT_TRUE(rig.host.log.empty());
    EXPECT_TRUE(rig.host.diagnostics.empty());
    EXPECT_EQ(rig.updater.status_snapshot().phase, UpdatePhase::Idle);
    auto cmd = update_install(rig.updater);
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error(), "没有可装的新版本");
}

TEST(InstallUpdate, ThousandOneByteChunksGiveHundredEventsAndTenTrayRebuilds) {
    Rig rig;
    rig.find("0.2.0");
    rig.clear_log();
    // Each chunk is a tenth of a percent and percentages are rounded down, so only every tenth
    // chunk changes the number. Chunk 10 reports 1, chunk 100 reports 10 and rebuilds the tray,
    // and chunk 1000 reports 100.
    rig.facility.chunks.assign(1000, {1, 1000});
    auto r = rig.updater.install_update_with_progress();
    ASSERT_TRUE(r);
    // The download opens with its own event at 0 and a tray rebuild, which come on top of the
    // hundred events and ten rebuilds that follow.
    std::vector<std::string> expected = {"emit downloading 0", "tray"};
    for (int p = 1; p <= 100; ++p) {
        expected.push_back("emit downloading " + std::to_string(p));
        if (p % 10 == 0)
            expected.push_back("tray");
    }
    expected.insert(expected.end(), {"emit installing 100", "stop-recording", "restart"});
    EXPECT_EQ(rig.host.log, expected);
    EXPECT_EQ(rig.facility.installed, std::vector<std::string>{"0.2.0"});
}

TEST(InstallUpdate, ProgressWithoutTotalOrWithOversizedChunks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
        std::vector<std::string> log;
    };
    // With a missing or zero total no percentage can be worked out, so it stays at 0 right into
    // the installing phase. Two chunks of 55 out of 100 add up to 110 and are held at 100; the
    // step to 55 passes 50 without a tray rebuild, since the reported number itself must be a
    // multiple of ten. Three chunks of 5 out of 1000 make 0.5, 1.0 and 1.5 percent, rounded down
    // to 0, 1 and 1, which gives a single event.
    const Case cases[] = {
        {"no length announced",
         {{500, std::nullopt}, {500, std::nullopt}},
         {"emit downloading 0", "tray", "emit installing 0", "stop-recording", "restart"}},
        {"length zero",
         {{10, 0}},
         {"emit downloading 0", "tray", "emit installing 0", "stop-recording", "restart"}},
        {"more than announced stops at 100",
         {{55, 100}, {55, 100}},
         {"emit downloading 0", "tray", "emit downloading 55", "emit downloading 100", "tray",
          "emit installing 100", "stop-recording", "restart"}},
        {"sub-percent chunks report once per percent",
         {{5, 1000}, {5, 1000}, {5, 1000}},
         {"emit downloading 0", "tray", "emit downloading 1", "emit installing 1", "stop-recording",
          "restart"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.find("0.2.0");
        rig.clear_log();
        rig.facility.chunks = c.chunks;
        ASSERT_TRUE(rig.updater.install_update_with_progress()) << c.name;
        EXPECT_EQ(rig.host.log, c.log) << c.name;
    }
}

TEST(InstallUpdate, SuccessStopsTheRecordingThenRestartsAndNeverAnswers) {
    Rig rig;
    rig.find("0.2.0");
    rig.clear_log();
    // The command's reply has two layers: the outer one tells success from failure, the inner one
    // whether there is an answer to send at all.
    auto reply = update_install(rig.updater);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->has_value()); // no answer: the program is restarting
    EXPECT_EQ(rig.host.log.back(), "restart");
    // The entry just before the restart: the recording has to be stopped first, because the
    // restart ends the program that is making it.
    EXPECT_EQ(rig.host.log[rig.host.log.size() - 2], "stop-recording");
}

// A manifest's text reaches the failure text; its line breaks used to forge further "[update]" lines.
TEST(CheckUpdate, DiagnosticsStayOneLineWhateverTheFailureTextHolds) {
    struct Case {
        const char* name;
        std::string error;
        std::string line;
    };
    // Line breaks and other control characters come out as visible escapes, and a backslash is
    // doubled so that a written "\n" cannot be mistaken for an escaped line break. The explicit
    // length 8 keeps the final NUL byte, which a plain C string would drop.
    const Case cases[] = {
        {"a forged line", "bad\n[update] installed 9.9.9", "[update] 查更新失败：bad\\n[update] installed 9.9.9"},
        {"carriage return and tab", "a\rb\tc", "[update] 查更新失败：a\\rb\\tc"},
        {"other control characters", std::string("a\x1b[2Jb\x7f\0", 8), "[update] 查更新失败：a\\x1b[2Jb\\x7f\\x00"},
        {"a backslash cannot fake an escape", "a\\nb", "[update] 查更新失败：a\\\\nb"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.facility.check_result = fail(c.error);
        rig.updater.check_update();
        EXPECT_EQ(rig.host.diagnostics, std::vector<std::string>{c.line}) << c.name;
        // An install needs a pending release, so a successful check comes first. The same text
        // then travels through the install failure, whose line is the second diagnostic.
        rig.facility.check_result = std::optional<Release>{release("0.2.0")};
        rig.updater.check_update();
        rig.facility.download_error = c.error;
        (void)rig.updater.install_update_with_progress();
        ASSERT_EQ(rig.host.diagnostics.size(), 2u) << c.name;
        EXPECT_EQ(rig.host.diagnostics[1].find('\n'), std::string::npos) << c.name;
    }
}

TEST(InstallUpdate, FailureReturnsToAvailableAndCanBeRetried) {
    struct Case {
        const char* name;
        std::optional<std::string> download_error;
        // An empty value here stands for a successful install, so in the first case only the
        // download fails.
        Result<void> install_result;
        std::string error;
    };
    const Case cases[] = {
        {"download fails", "connection reset", {}, "connection reset"},
        {"install refused", std::nullopt,
         fail(std::string("the update package does not match its signature")),
         "the update package does not match its signature"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.find("0.2.0");
        rig.clear_log();
        rig.facility.download_error = c.download_error;
        rig.facility.install_result = c.install_result;
        // Progress reaches 50 percent before either failure, so the empty percent checked below
        // shows that it was reset.
        rig.facility.chunks = {{50, 100}};
        auto r = rig.updater.install_update_with_progress();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
        UpdateStatus s = rig.updater.status_snapshot();
        EXPECT_EQ(s.phase, UpdatePhase::Available) << c.name;
        EXPECT_FALSE(s.percent) << c.name;
        EXPECT_EQ(s.error, c.error) << c.name;
        EXPECT_EQ(s.latest, "0.2.0");
        EXPECT_EQ(rig.host.diagnostics, std::vector<std::string>{"[update] 安装失败：" + c.error}) << c.name;
        // The tray is rebuilt last, after the status has returned to Available.
        EXPECT_EQ(rig.host.log.back(), "tray") << c.name;
        EXPECT_EQ(rig.host.count("restart"), 0) << c.name;
        // The release stays pending: a second request downloads again.
        auto cmd = update_install(rig.updater);
        ASSERT_FALSE(cmd);
        EXPECT_EQ(cmd.error(), c.error);
        // The fakes still hold the failure, so the retry ends the same way; a count of 2 shows
        // that the package was fetched anew rather than reused.
        EXPECT_EQ(rig.facility.downloads, 2) << c.name;
    }
}

// While a download runs, neither a check nor a second install may touch the status or start anything.
TEST(InstallUpdate, ChecksAndSecondInstallsKeepOutWhileDownloading) {
    Rig rig;
    rig.find("0.2.0");
    std::optional<UpdateStatus> checked;
    std::optional<Result<InstallOutcome>> second;
    std::optional<Result<std::optional<OrderedJson>>> second_cmd;
    OrderedJson check_cmd;
    // The hook runs on the installing thread, inside the outer install. Each call must therefore
    // return without waiting for the download to end, or the test would hang.
    rig.facility.during_download = [&] {
        checked = rig.updater.check_update();
        check_cmd = update_check(rig.updater);
        second = rig.updater.install_update_with_progress();
        second_cmd = update_install(rig.updater);
        rig.updater.auto_task_pass();
    };
    ASSERT_TRUE(rig.updater.install_update_with_progress());
    EXPECT_EQ(checked->phase, UpdatePhase::Downloading);
    EXPECT_EQ(check_cmd["phase"], "downloading");
    EXPECT_EQ(**second, InstallOutcome::AlreadyRunning);
    // A second install is a success whose answer is JSON null. That differs from the first
    // install, which has no answer at all because the program restarts.
    ASSERT_TRUE(*second_cmd);
    ASSERT_TRUE(second_cmd->value().has_value());
    EXPECT_TRUE(second_cmd->value()->is_null());
    EXPECT_EQ(rig.facility.requests.size(), 1u); // only the first check
    EXPECT_EQ(rig.facility.downloads, 1);
    EXPECT_EQ(rig.host.count("emit checking"), 1);
}

// A check that was already running when an install began must not overwrite "downloading" when it ends.
TEST(CheckUpdate, CheckEndingDuringAnInstallLeavesThePhaseToTheInstall) {
    // The order of events is: 0.2.0 becomes pending, a second check starts, its hook launches an
    // install and waits until the download is under way, and the check then ends with "nothing
    // found" while the install is still held open.
    Rig rig;
    rig.find("0.2.0");
    std::promise<void> download_started, finish_download;
    // Keeps the download open until finish_download is set. The hook captures it by reference, so
    // it has to outlive the installer thread.
    auto finish = finish_download.get_future().share();
    rig.facility.during_download = [&] {
        download_started.set_value();
        finish.wait();
    };
    // Declared outside the hook so that the thread survives it and can be joined at the end;
    // destroying a thread that is still joinable terminates the program.
    std::thread installer;
    // Set only after find, whose own check must not start an install. It can run once, because a
    // promise hands out its future a single time.
    rig.facility.during_check = [&] {
        installer = std::thread([&] { (void)rig.updater.install_update_with_progress(); });
        download_started.get_future().wait();
    };
    rig.facility.check_result = std::optional<Release>{};
    rig.facility.install_result = fail(std::string("disk full"));
    UpdateStatus after_check = rig.updater.check_update();
    // An EXPECT on purpose: an ASSERT would return here on failure, skipping the release and the
    // join of the installer thread.
    EXPECT_EQ(after_check.phase, UpdatePhase::Downloading);
    // Must come before the join, since the installer is waiting for this promise.
    finish_download.set_value();
    installer.join();
    EXPECT_EQ(rig.facility.installed, std::vector<std::string>{"0.2.0"});
    // The dropped outcome did not withdraw the release either: after this failed install it can be retried.
    EXPECT_EQ(rig.updater.status_snapshot().phase, UpdatePhase::Available);
    // The hook cannot run a second time: setting download_started again would throw. It is removed
    // before the retry.
    rig.facility.during_download = nullptr;
    rig.facility.install_result = {};
    EXPECT_TRUE(rig.updater.install_update_with_progress());
    EXPECT_EQ(rig.facility.downloads, 2);
}

TEST(AutoTask, FirstCheckAfter20sOr3sWithOverrideThenEvery24h) {
    struct Case {
        std::optional<std::string> override_value;
        std::chrono::seconds first;
    };
    const Case cases[] = {
        {std::nullopt, 20s},
        {"", 20s},
        {"http://127.0.0.1:9/latest.json", 3s},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.override_value)
            rig.host.vars["KR_DESKTOP_UPDATE"] = *c.override_value;
        // Each pass sleeps first and checks afterwards. Three granted sleeps give three checks,
        // and the refused fourth ends the loop before another check, hence four sleeps but three
        // requests.
        rig.host.passes = 3;
        rig.updater.run_auto_task();
        EXPECT_EQ(rig.host.sleeps, (std::vector<std::chrono::seconds>{c.first, 86400s, 86400s, 86400s}));
        EXPECT_EQ(rig.facility.requests.size(), 3u);
    }
}

TEST(AutoTask, InstallsAtOnceOnlyWithOverrideAndInstallExactlyOne) {
    struct Case {
        std::optional<std::string> update;
        std::optional<std::string> install;
        bool installs;
    };
    // The install variable is compared as exact text, so "01" and "true" do not count as "1". It
    // also has no effect while the address override is unset or empty.
    const Case cases[] = {
        {"http://127.0.0.1:9/latest.json", "1", true},
        {"http://127.0.0.1:9/latest.json", "true", false},
        {"http://127.0.0.1:9/latest.json", "01", false},
        {"http://127.0.0.1:9/latest.json", "", false},
        {"http://127.0.0.1:9/latest.json", std::nullopt, false},
        {std::nullopt, "1", false},
        {"", "1", false},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.update)
            rig.host.vars["KR_DESKTOP_UPDATE"] = *c.update;
        if (c.install)
            rig.host.vars["KR_DESKTOP_UPDATE_INSTALL"] = *c.install;
        rig.facility.check_result = std::optional<Release>{release("0.2.0")};
        // One pass covers both the check and, where allowed, the install, so the download count
        // tells directly whether the install was started.
        rig.updater.auto_task_pass();
        EXPECT_EQ(rig.facility.downloads, c.installs ? 1 : 0)
            << c.update.value_or("<unset>") << " / " << c.install.value_or("<unset>");
    }
}

// A build without a release address: no background check ever runs, and a check from the page asks no server
// and says that updates are not set up (it used to answer nothing visible).
TEST(AutoTask, WithoutAReleaseAddressNothingIsCheckedAndTheCheckSaysUpdatesAreNotSetUp) {
    RecordingHost host;
    FakeFacility facility;
    Updater updater{UpdateConfig{"0.1.18", {}, 30s}, host, facility};
    // Three passes are allowed, so the lack of events is not due to the loop being stopped early.
    host.passes = 3;
    updater.run_auto_task();
    EXPECT_TRUE(host.events.empty());
    UpdateStatus s = updater.check_update();
    EXPECT_TRUE(facility.requests.empty());
    EXPECT_EQ(to_json(s).dump(), R"({"current":"0.1.18","phase":"error","latest":null,"notes":null,"percent":null,)"
                                 R"("error":"updates are not set up in this build"})");
    // The status goes straight to the error with a single event and no "checking" before it.
    // Unlike a failed request, this writes no diagnostic.
    EXPECT_EQ(host.events.size(), 1u);
    EXPECT_TRUE(host.diagnostics.empty());

    // KR_DESKTOP_UPDATE still works as before.
    host.vars["KR_DESKTOP_UPDATE"] = "https://updates.example/latest.json";
    updater.check_update();
    ASSERT_EQ(facility.requests.size(), 1u);
    EXPECT_EQ(facility.requests[0].endpoints, std::vector<std::string>{"https://updates.example/latest.json"});
}

// A copy that cannot replace itself (run from a build folder or a shared bin/) never offers a release: the
// tray would keep an update row that fails on every click. Its checks ask no server and say why, the
// diagnostic line once.
TEST(CheckUpdate, ACopyOutsideItsInstallFolderSaysWhyOnceAndNeverOffersARelease) {
    RecordingHost host;
    FakeFacility facility;
    // A newer release is ready at the source, so only the reason passed to the constructor can
    // keep it from being offered.
    facility.check_result = std::optional<Release>{release("0.1.19")};
    Updater updater{UpdateConfig{"0.1.18", {"https://desktop.velmor.example/public/common/desktop/latest.json"}, 30s},
                    host, facility, "the program at /src/build/bin/kr-desktop runs from a build folder"};
    // Background passes and a direct check are combined, so the single diagnostic below also shows
    // that the line is not repeated.
    host.passes = 2;
    updater.run_auto_task();
    UpdateStatus s = updater.check_update();
    EXPECT_TRUE(facility.requests.empty());
    EXPECT_EQ(s.phase, UpdatePhase::Error);
    EXPECT_FALSE(s.latest);
    // The status carries just the general text; the detail with the program's path goes to the
    // diagnostic line.
    EXPECT_EQ(s.error, std::optional<std::string>(kNotOwnInstall));
    EXPECT_FALSE(pending_update_version(s));
    EXPECT_EQ(host.diagnostics,
              std::vector<std::string>{std::string(kCheckFailedPrefix) + kNotOwnInstall +
                                       ": the program at /src/build/bin/kr-desktop runs from a build folder"});
    EXPECT_EQ(updater.install_update_with_progress().error(), kNothingToInstall);
    EXPECT_EQ(facility.downloads, 0);
}

TEST(UpdateCommands, StatusAndCheckAnswerTheSnapshotForm) {
    Rig rig;
    EXPECT_EQ(
        update_status(rig.updater).dump(),
        R"({"current":"0.1.18","phase":"idle","latest":null,"notes":null,"percent":null,"error":null})");
    // A release without notes must answer with null notes, not with an empty text.
    rig.facility.check_result = std::optional<Release>{release("0.2.0", std::nullopt)};
    EXPECT_EQ(
        update_check(rig.updater).dump(),
        R"({"current":"0.1.18","phase":"available","latest":"0.2.0","notes":null,"percent":null,"error":null})");
}

} // namespace
} // namespace kr::update

namespace kr::update {
namespace {

// The default sink is standard error, one line each, exactly as given.
TEST(UpdateHostDefaults, DiagnosticIsOneLineOnStandardError) {
    // Overrides just what has to be implemented and leaves diagnostic alone, so the call below
    // reaches the default one.
    class MinimalHost final : public UpdateHost {
        void emit_update_status(const OrderedJson&) override {}
        void rebuild_tray() override {}
        void stop_recording_on_exit() override {}
        void request_restart() override {}
    } host;
    std::FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    // Sends out text buffered earlier before descriptor 2 is redirected, so that it does not land
    // in the capture. The copy made next is what restores standard error afterwards.
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(::fileno(capture), 2);
    host.diagnostic("[update] 查更新失败：x");
    // Has to happen before the descriptor is restored, or buffered output would miss the capture
    // file.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Writing through descriptor 2 moved the shared file position to the end, so reading must
    // start over from the beginning.
    std::rewind(capture);
    char buf[128] = {0};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, capture);
    std::fclose(capture);
    // The caller passes no line break; the sink adds exactly one.
    EXPECT_EQ(std::string(buf, n), "[update] 查更新失败：x\n");
}

} // namespace
} // namespace kr::update
