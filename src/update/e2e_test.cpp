// End to end against a loopback HTTP server started by the test: the real facility (libcurl, libsodium,
// libarchive) installs a signed package into a real install tree, refuses every forged one without
// touching the tree, and a stand-in program restarts itself into the new version.
#include "update/commands.h"
#include "update/facility.h"
#include "update/minisign.h"
#include "update/signed_release.h"
#include "update/testing/archive_builder.h"
#include "support/http_server.h"
#include "update/testing/signer.h"
#include "update/testing/temp_dir.h"
#include "update/testing/tree_snapshot.h"
#include "update/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

// POSIX leaves the declaration of environ to the program; run_program copies the child's
// environment from it.
extern char** environ;

namespace kr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::base64;
using testing::make_tar;
using testing::sign_file;
using testing::snapshot_tree;
using testing::TarEntry;
using testing::TempDir;
using testing::TestHttpServer;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    OrderedJson m;
    m["version"] = version;
    m["notes"] = "Release " + version;
    m["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
    // A second platform with an unusable signature: a check that picked the wrong entry would not
    // get through the install.
    m["platforms"]["linux-aarch64"] = {{"url", "https://desktop.velmor.example/other.tar.gz"},
                                       {"signature", "x"}};
    return m.dump();
}

// Random bytes so the package compresses badly and arrives in many pieces.
std::string noise(std::size_t n) {
    // The fixed seed makes every call return the same bytes for the same length, so a package can
    // be rebuilt identically and failures repeat.
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Records what the updater asks of its host, so a test can count restarts and read events and
// diagnostics in order. Nothing is really restarted here: request_restart only raises a counter,
// and the test goes on to inspect the tree.
class HostForTest final : public UpdateHost {
  public:
    void emit_update_status(const OrderedJson& payload) override { events.push_back(payload); }
    void rebuild_tray() override { ++tray_rebuilds; }
    void stop_recording_on_exit() override {}
    void request_restart() override { ++restarts; }
    // Looks only in vars, never in the real environment, so variables set on the developer's
    // machine cannot redirect a test.
    std::optional<std::string> env(const char* name) override {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void diagnostic(std::string_view line) override { diagnostics.emplace_back(line); }

    std::map<std::string, std::string> vars;
    std::vector<OrderedJson> events;
    std::vector<std::string> diagnostics;
    int tray_rebuilds = 0;
    int restarts = 0;
};

struct Fixture {
    TempDir dir;
    TestHttpServer server;
    testing::TestKey key = testing::make_test_key();
    InstallLayout layout;
    // The real program bytes go into both the installed tree and the packages, because some tests
    // execute them.
    std::string program = read(KR_UPDATE_E2E_APP);

    Fixture() {
        // The root sits one level below the temporary folder, so that whatever an install leaves
        // next to the tree can be seen by beside_root.
        layout.root = dir.path() / "app";
        fs::create_directories(layout.root / "bin");
        fs::create_directories(layout.root / "share");
        std::ofstream(layout.root / "bin/kr-desktop", std::ios::binary) << program;
        fs::permissions(layout.root / "bin/kr-desktop", fs::perms(0755));
        std::ofstream(layout.root / "VERSION") << "0.1.18\n";
        std::ofstream(layout.root / "corvane-capture.release") << "net.velmor.corvanetools 0.1.18\n";
        // No package contains this file. Its absence after an install shows that the tree was
        // replaced and not merged with the new one.
        std::ofstream(layout.root / "share/old.txt") << "old";
    }

    // Builds a complete release tree whose VERSION and release marker both carry the given
    // version. The large share/new.bin makes the download long enough to report several progress
    // steps.
    std::vector<std::uint8_t> package(const std::string& version) const {
        return make_tar({{"bin", TarEntry::Dir, "", 0755},
                         {"bin/kr-desktop", TarEntry::File, program, 0755},
                         {"VERSION", TarEntry::File, version + "\n", 0644},
                         {"corvane-capture.release", TarEntry::File, "net.velmor.corvanetools " + version + "\n", 0644},
                         {"share/new.bin", TarEntry::File, noise(400000), 0644}});
    }

    // Publishes a release: the package at /pkg.tar.gz and the manifest at /latest.json.
    void publish(const std::string& announced, const std::vector<std::uint8_t>& served_package,
                 const std::string& signature, std::string url = {}) {
        // An empty url means the package's own address. A caller can announce another one, while
        // the package is still served at /pkg.tar.gz.
        if (url.empty())
            url = server.url("/pkg.tar.gz");
        server.serve("/pkg.tar.gz", served_package);
        // The signature text is base64-encoded for the manifest here, so callers pass it as
        // sign_file returned it. Nothing checks that it matches the package, which lets tests
        // publish mismatched pairs.
        server.serve("/latest.json", manifest(announced, url, base64(signature)));
    }

    NetFacility facility() const {
        NetFacilityConfig c;
        // The true demands a version inside the signature, which is why the signatures meant to
        // pass carry a version: field in their trusted comment.
        c.signature = SignaturePolicy{key.pubkey_setting(), true};
        c.layout = layout;
        c.user_agent = "Corvane Capture/0.1.18";
        return NetFacility(c);
    }

    // Names of everything in the folder that holds the root, the root itself included. A clean
    // result is therefore just "app", and staging or backup leftovers would add names.
    [[nodiscard]] std::vector<std::string> beside_root() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            out.push_back(e.path().filename().string());
        return out;
    }
};

UpdateConfig config_for_test() {
    // The configured endpoint is never contacted: KR_DESKTOP_UPDATE points at the loopback server.
    return UpdateConfig{"0.1.18", {"https://desktop.velmor.example/public/common/desktop/latest.json"}, 30s};
}

TEST(UpdateEndToEnd, NewerSignedPackageInstallsWithProgressAndRequestsRestart) {
    Fixture fx;
    auto pkg = fx.package("0.2.0");
    fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "timestamp:1700000000\tfile:pkg.tar.gz\tversion:0.2.0"));
    HostForTest host;
    // Has to be set before the check, since this variable takes the place of the configured
    // endpoint.
    host.vars["KR_DESKTOP_UPDATE"] = fx.server.url("/latest.json");
    auto facility = fx.facility();
    Updater updater(config_for_test(), host, facility);

    OrderedJson checked = update_check(updater);
    // Comparing the dumped text also pins the order of the keys and the explicit nulls, which a
    // comparison field by field would miss.
    EXPECT_EQ(checked.dump(),
              R"({"current":"0.1.18","phase":"available","latest":"0.2.0","notes":"Release 0.2.0",)"
              R"("percent":null,"error":null})");
    // Drops the events of the check, so the progress assertions below see those of the install
    // alone.
    host.events.clear();
    auto reply = update_install(updater);
    ASSERT_TRUE(reply) << reply.error();
    // Success with an empty optional is the "restarting, never answer" outcome; a JSON null would
    // mean that another install was already running.
    EXPECT_FALSE(reply->has_value());
    EXPECT_EQ(host.restarts, 1);
    EXPECT_TRUE(host.diagnostics.empty());

    // The tree is the new one, and nothing is left beside it.
    EXPECT_EQ(read(fx.layout.root / "VERSION"), "0.2.0\n");
    EXPECT_FALSE(fs::exists(fx.layout.root / "share/old.txt"));
    EXPECT_EQ(read(fx.layout.root / "bin/kr-desktop"), fx.program);
    EXPECT_EQ(fx.beside_root(), std::vector<std::string>{"app"});

    // Progress followed the download: rising percents, ending at 100, then installing.
    int last = -1;
    std::size_t downloading = 0;
    for (const auto& e : host.events) {
        if (e["phase"] != "downloading")
            continue;
        ++downloading;
        EXPECT_GT(e["percent"].get<int>(), last);
        last = e["percent"].get<int>();
    }
    // At least three different percentages must have been reported, so a jump straight from 0 to
    // 100 is not enough.
    EXPECT_GT(downloading, 2u);
    EXPECT_EQ(last, 100);
    EXPECT_EQ(host.events.back()["phase"], "installing");
    EXPECT_EQ(fx.server.hits("/pkg.tar.gz"), 1);
}

// Each refusal leaves the installed program byte-identical and asks for no restart.
TEST(UpdateEndToEnd, ForgedOrStalePackagesAreRefusedAndTheTreeIsUntouched) {
    // Where the refusal has to happen: Check means that the release is never offered, Install that
    // it is offered and then turned down.
    enum class Stage { Check, Install };
    struct Case {
        const char* name;
        std::function<void(Fixture&)> publish;
        Stage stage;
        // Compared in full at the Check stage but only as a prefix at the Install stage, where the
        // message can end in a part that varies.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tampered package",
         [](Fixture& fx) {
             auto pkg = fx.package("0.2.0");
             auto sig = sign_file(fx.key, pkg, "version:0.2.0");
             // The signature was made before this line. Flipping one bit in the middle keeps the
             // length the same, so only verification over the contents can notice it.
             pkg[pkg.size() / 2] ^= 0x40;
             fx.publish("0.2.0", pkg, sig);
         },
         Stage::Install, kBadSignature},
        {"signed with another key",
         [](Fixture& fx) {
             auto pkg = fx.package("0.2.0");
             // make_test_key creates another key pair, so the signature is sound in itself but
             // does not belong to the key the facility is configured with.
             fx.publish("0.2.0", pkg, sign_file(testing::make_test_key(), pkg, "version:0.2.0"));
         },
         Stage::Install, kWrongKey},
        {"signed for another version",
         [](Fixture& fx) {
             // Package and signature agree on 0.2.1 and the key is right. Only the manifest's
             // 0.2.0 disagrees, so the signed version must be compared with the announced one.
             auto pkg = fx.package("0.2.1");
             fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "timestamp:1\tversion:0.2.1"));
         },
         Stage::Install,
         "The update was signed for version 0.2.1 but the update endpoint announced version 0.2.0. The "
         "endpoint "
         "response may have been tampered with to force installing a different release."},
        {"signature names no version",
         [](Fixture& fx) {
             auto pkg = fx.package("0.2.0");
             // A valid signature whose comment has timestamp and file but no version field; it is
             // refused because the fixture's policy requires one.
             fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "timestamp:1\tfile:pkg.tar.gz"));
         },
         Stage::Install,
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"package over plain http elsewhere",
         [](Fixture& fx) {
             auto pkg = fx.package("0.2.0");
             // The signature is good, so the address alone must cause the refusal: plain http is
             // accepted for the loopback server but not for another host.
             fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "version:0.2.0"),
                        "http://desktop.velmor.example/p.tar.gz");
         },
         Stage::Check, kInsecurePackage},
        {"package missing on the server",
         [](Fixture& fx) {
             auto pkg = fx.package("0.2.0");
             // The package exists at /pkg.tar.gz, but the manifest points to a path the server
             // does not serve. The expected text stops before the port, which belongs to the
             // running server.
             fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "version:0.2.0"), fx.server.url("/gone.tar.gz"));
         },
         Stage::Install, "the update server answered HTTP 404 for " + std::string("http://127.0.0.1:")},
    };
    for (const auto& c : cases) {
        Fixture fx;
        c.publish(fx);
        HostForTest host;
        host.vars["KR_DESKTOP_UPDATE"] = fx.server.url("/latest.json");
        auto facility = fx.facility();
        Updater updater(config_for_test(), host, facility);
        // Taken before the check, so a change made by either the check or the install would show
        // in the comparison at the end.
        auto before = snapshot_tree(fx.layout.root);

        UpdateStatus checked = updater.check_update();
        if (c.stage == Stage::Check) {
            EXPECT_EQ(checked.phase, UpdatePhase::Error) << c.name;
            EXPECT_EQ(checked.error, c.error) << c.name;
        } else {
            // ASSERT ends the whole test here: without an offered release the install would fail
            // for another reason and the texts below would mislead.
            ASSERT_EQ(checked.phase, UpdatePhase::Available) << c.name << ": " << checked.error.value_or("");
            auto r = update_install(updater);
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
            // The reply to the caller and the diagnostic line must carry the same reason, the
            // latter behind a fixed prefix.
            EXPECT_EQ(host.diagnostics.back(), "[update] 安装失败：" + r.error()) << c.name;
            UpdateStatus after = updater.status_snapshot();
            // A failed install goes back to Available with the error attached and not to the Error
            // phase, so the release remains on offer.
            EXPECT_EQ(after.phase, UpdatePhase::Available) << c.name;
            EXPECT_EQ(after.error, r.error()) << c.name;
        }
        EXPECT_EQ(host.restarts, 0) << c.name;
        EXPECT_EQ(snapshot_tree(fx.layout.root), before) << c.name;
        EXPECT_EQ(fx.beside_root(), std::vector<std::string>{"app"}) << c.name;
    }
}

// A genuine, correctly signed package of the running or an older version is never installed: no rollback.
TEST(UpdateEndToEnd, SignedReleaseThatIsNotStrictlyNewerIsNeverInstalled) {
    // The three cases are the same version, an older one and a pre-release. In semantic versioning
    // 0.1.18-rc.1 sorts below 0.1.18, so it would be a step back too.
    for (const char* version : {"0.1.18", "0.1.17", "0.1.18-rc.1"}) {
        Fixture fx;
        auto pkg = fx.package(version);
        auto sig = sign_file(fx.key, pkg, std::string("version:") + version);
        fx.publish(version, pkg, sig);
        HostForTest host;
        host.vars["KR_DESKTOP_UPDATE"] = fx.server.url("/latest.json");
        auto facility = fx.facility();
        Updater updater(config_for_test(), host, facility);
        auto before = snapshot_tree(fx.layout.root);

        EXPECT_EQ(updater.check_update().phase, UpdatePhase::Latest) << version;
        // Installing without an available release must fail by itself; the page not offering it is
        // not enough.
        auto r = update_install(updater);
        ASSERT_FALSE(r) << version;
        EXPECT_EQ(r.error(), "没有可装的新版本");
        // Zero hits show that the refusal came before the download and not after it.
        EXPECT_EQ(fx.server.hits("/pkg.tar.gz"), 0) << version;

        // Even handed straight to the facility, the install refuses before unpacking.
        auto direct =
            facility.install(Release{version, {}, fx.server.url("/pkg.tar.gz"), sig, "0.1.18", 30s}, pkg);
        // Second barrier: this call bypasses the updater and its check, with a genuine signature
        // and matching package bytes. The facility must compare the release with the current
        // version 0.1.18 passed in it.
        ASSERT_FALSE(direct) << version;
        EXPECT_EQ(direct.error(), not_newer_text(version, "0.1.18"));
        EXPECT_EQ(snapshot_tree(fx.layout.root), before) << version;
        EXPECT_EQ(fx.beside_root(), std::vector<std::string>{"app"}) << version;
    }
}

// Here the package, key and signature are all good, so the layout error is the one thing left to
// stop the install.
TEST(UpdateEndToEnd, ProgramOutsideAnInstallTreeIsNeverReplaced) {
    Fixture fx;
    auto pkg = fx.package("0.2.0");
    auto sig = sign_file(fx.key, pkg, "version:0.2.0");
    NetFacilityConfig c;
    c.signature = SignaturePolicy{fx.key.pubkey_setting(), true};
    // This path has no bin folder above the program, and the result is expected to hold an error.
    // The facility is still constructed with it and must return that same error from install.
    c.layout = install_layout_for("/home/me/kr-desktop");
    NetFacility facility(c);
    auto r = facility.install(Release{"0.2.0", {}, fx.server.url("/pkg.tar.gz"), sig, "0.1.18", 30s}, pkg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.layout.error());
}

// Each case breaks the manifest at a later point: fetching, parsing, the version, and finally the
// choice of platform. The reason must reach both the status and the diagnostics.
TEST(UpdateEndToEnd, ManifestFailuresEndTheCheckInErrorWithTheReason) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest; // nothing: 404
        std::string error_start;
    };
    const Case cases[] = {
        {"no manifest", std::nullopt, "the update server answered HTTP 404"},
        {"not JSON", "<html>", "the release manifest is not valid: not JSON"},
        {"bad version", R"({"version":"latest","platforms":{}})",
         "the release manifest announces invalid version"},
        {"no package for this platform",
         R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"s"}}})",
         "the release manifest has no package for linux-x86_64"},
    };
    for (const auto& c : cases) {
        Fixture fx;
        // For the first case nothing is served at all, and the server answers the request with
        // 404.
        if (c.manifest)
            fx.server.serve("/latest.json", *c.manifest);
        HostForTest host;
        host.vars["KR_DESKTOP_UPDATE"] = fx.server.url("/latest.json");
        auto facility = fx.facility();
        Updater updater(config_for_test(), host, facility);
        UpdateStatus s = updater.check_update();
        EXPECT_EQ(s.phase, UpdatePhase::Error) << c.name;
        // Must stop the test when there is no error text, because the lines below dereference it.
        ASSERT_TRUE(s.error) << c.name;
        EXPECT_TRUE(s.error->starts_with(c.error_start)) << c.name << ": " << *s.error;
        // Comparing the whole vector requires exactly one line, so a failure that was reported
        // twice would fail here.
        EXPECT_EQ(host.diagnostics, std::vector<std::string>{"[update] 查更新失败：" + *s.error}) << c.name;
    }
}

TEST(UpdateEndToEnd, PackageWithoutLengthStaysAtZeroPercentUntilInstalling) {
    Fixture fx;
    auto pkg = fx.package("0.2.0");
    fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "version:0.2.0"));
    // Replaces the reply set by publish with one that has no length. The bytes are unchanged, so
    // the signature still fits.
    fx.server.serve("/pkg.tar.gz", pkg, /*send_length=*/false);
    HostForTest host;
    host.vars["KR_DESKTOP_UPDATE"] = fx.server.url("/latest.json");
    auto facility = fx.facility();
    Updater updater(config_for_test(), host, facility);
    updater.check_update();
    host.events.clear();
    ASSERT_TRUE(updater.install_update_with_progress());
    // Without a total no percentage can be worked out, so the many pieces of the download must
    // yield a single event at 0 and not one for each piece. The size is asserted first because the
    // next lines index the vector.
    ASSERT_EQ(host.events.size(), 2u);
    EXPECT_EQ(host.events[0]["phase"], "downloading");
    EXPECT_EQ(host.events[0]["percent"], 0);
    EXPECT_EQ(host.events[1]["phase"], "installing");
    EXPECT_EQ(host.events[1]["percent"], 0);
    EXPECT_EQ(read(fx.layout.root / "VERSION"), "0.2.0\n");
}

// The whole road in a real process: the background task finds the release (KR_DESKTOP_UPDATE,
// KR_DESKTOP_UPDATE_INSTALL=1), installs it, re-executes the saved program path, and the program that
// comes up is the new version, which then finds nothing newer.
// Runs the stand-in program at `exe` with the background task pointed at the fixture's server and waits
// for it to end. Returns its exit status, or nothing when it had to be killed.
std::optional<int> run_program(const Fixture& fx, const std::string& exe, const fs::path& log) {
    // Inherited KR_ variables are left out before the test's own are added, so the child cannot
    // see two values for one name or a setting from the developer's shell.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("KR_"))
            env.emplace_back(*e);
    env.push_back("KR_DESKTOP_UPDATE=" + fx.server.url("/latest.json"));
    env.push_back("KR_DESKTOP_UPDATE_INSTALL=1");
    env.push_back("KR_TEST_UPDATE_LOG=" + log.string());
    env.push_back("KR_TEST_UPDATE_PUBKEY=" + fx.key.pubkey_setting());
    // These pointers lead into the strings of env, so env has to be complete by now: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    std::vector<char*> argv = {arg0.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number and not -1, so anything but 0 is a failure. The caller
    // then gets the same empty result as for a killed child.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return std::nullopt;
    int status = 0;
    // Not a timing check: a hung child must not hang the suite or outlive it.
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    // If the loop already collected the child, this call returns -1 and leaves status alone, so
    // the result survives. Only 0 means still running; the child is then killed and waited for, so
    // that no zombie remains.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
    // A death by signal is mapped the way shells do it: SIGSEGV, number 11, becomes 139. It can
    // thus not pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(UpdateEndToEnd, ProgramRestartsIntoTheNewVersion) {
    Fixture fx;
    auto pkg = fx.package("0.2.0");
    fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "timestamp:1\tversion:0.2.0"));
    // The log lies beside the install tree, not in it, so replacing the tree does not remove it.
    // It also appears in the final listing.
    fs::path log = fx.dir.path() / "run.log";
    auto status = run_program(fx, (fx.layout.root / "bin/kr-desktop").string(), log);
    ASSERT_TRUE(status) << "the program did not finish; log:\n" << read(log);
    EXPECT_EQ(*status, 0) << read(log);
    // One log for both processes. The old version waits 3 s, installs, stops the recording and
    // only then restarts; the new one waits 3 s, finds nothing newer and asks for the 24-hour
    // sleep, 86400 s.
    EXPECT_EQ(read(log), "start 0.1.18\nsleep 3\nstop-recording\nrestart\n"
                         "start 0.2.0\ndescriptor not passed on\nsleep 3\nsleep 86400\nend latest\n");
    EXPECT_EQ(read(fx.layout.root / "VERSION"), "0.2.0\n");
    // One manifest request from each of the two processes, but a single package download: the
    // second process must not install again.
    EXPECT_EQ(fx.server.hits("/latest.json"), 2);
    EXPECT_EQ(fx.server.hits("/pkg.tar.gz"), 1);
    EXPECT_EQ(fx.beside_root(), (std::vector<std::string>{"app", "run.log"}));
}

// A copy started from ~/.local/bin: the folder above bin/ is shared with other programs and the user's
// data. The install is refused with a clear text, nothing there changes, and the release stays available.
TEST(UpdateEndToEnd, ProgramInASharedFolderRefusesTheUpdateAndTouchesNothing) {
    Fixture fx;
    auto pkg = fx.package("0.2.0");
    fx.publish("0.2.0", pkg, sign_file(fx.key, pkg, "version:0.2.0"));
    fs::path home = fx.dir.path() / "home";
    fs::path local = home / ".local";
    fs::create_directories(local / "bin");
    // The copy in .local is the one that gets started; the fixture's own tree only supplies the
    // binary.
    fs::copy_file(fx.layout.root / "bin/kr-desktop", local / "bin/kr-desktop");
    fs::permissions(local / "bin/kr-desktop", fs::perms(0755));
    // With bin/kr-desktop and VERSION in place the folder resembles an install tree, so the
    // refusal has to come from noticing what else lives there.
    std::ofstream(local / "VERSION") << "0.1.18\n";
    std::ofstream(local / "bin/other-tool") << "another program";
    fs::create_directories(local / "share/net.velmor.corvanetools");
    std::ofstream(local / "share/net.velmor.corvanetools/settings.json") << "{\"settings\":{}}";
    fs::create_directories(local / "share/other-app");
    std::ofstream(local / "share/other-app/data.db") << "precious";
    // Covers the whole home folder, so a change to the other tool, the settings or the other
    // program's data would be noticed. The log is written outside it, or the snapshots would
    // differ.
    auto before = snapshot_tree(home);

    fs::path log = fx.dir.path() / "run.log";
    auto status = run_program(fx, (local / "bin/kr-desktop").string(), log);
    ASSERT_TRUE(status) << "the program did not finish; log:\n" << read(log);
    EXPECT_EQ(*status, 0) << read(log);
    std::string refused = "[update] 安装失败：updates are refused: " + local.string() +
                          " is not a folder of Corvane Capture alone";
    EXPECT_NE(read(log).find(refused), std::string::npos) << read(log);
    // The last line shows that the refused install ended with the release still available, and the
    // exit status of 0 that the refusal did not bring the program down.
    EXPECT_TRUE(read(log).ends_with("end available\n")) << read(log);
    EXPECT_EQ(snapshot_tree(home), before);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(home))
        beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{".local"});
}

// The package used to be gathered in memory (up to 1 GiB); it now goes into an unnamed file beside the
// install tree: what is read back is the served package, and no file is left beside the root, during or
// after the download.
TEST(UpdateEndToEnd, ThePackageIsStreamedToAFileBesideTheTreeAndLeavesNothingThere) {
    Fixture fx;
    const auto pkg = fx.package("0.2.0");
    fx.server.serve("/pkg.tar.gz", pkg);
    NetFacility facility = fx.facility();
    std::vector<std::vector<std::string>> seen;
    // "sig" is no real signature, yet the download is expected to succeed: verification belongs to
    // the install. The callback lists the folder at each progress report, which samples it while
    // the file is being written.
    auto got = facility.download(Release{"0.2.0", {}, fx.server.url("/pkg.tar.gz"), "sig", "0.1.18", 30s},
                                 [&](std::size_t, std::optional<std::uint64_t>) { seen.push_back(fx.beside_root()); });
    ASSERT_TRUE(got) << got.error();
    // The size must match before std::equal runs, because that form reads pkg.size() bytes from
    // the second range without knowing its end.
    ASSERT_EQ(got->bytes().size(), pkg.size());
    EXPECT_TRUE(std::equal(pkg.begin(), pkg.end(), got->bytes().begin()));
    // Without this, a download that never reported progress would skip the loop and prove nothing.
    ASSERT_FALSE(seen.empty());
    for (const auto& names : seen)
        EXPECT_EQ(names, std::vector<std::string>{"app"});
    EXPECT_EQ(fx.beside_root(), std::vector<std::string>{"app"});
}

} // namespace
} // namespace kr::update
