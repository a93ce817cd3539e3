// The converter queue: job reading, output names, failure mapping, the progress limit, the job's JSON for the
// media library, and the queue's order of events, first with a stand-in conversion and then with the real
// library from the build tree on files made by the ffmpeg tool.
#include "platform/linux/libraries.h"
#include "platform/linux/media_binding.h"
#include "shot/naming.h"
#include "video/convert_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects the events; waits for a condition with a generous limit.
class Events {
  public:
    // Called from job threads as well as from the test's own thread, because cancel() and start()
    // emit before they return.
    void push(const ConvertProgress& p) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(p);
        m_cv.notify_all();
    }
    // The predicate sees the whole history, so an event that arrived before the wait still counts.
    // It runs with m_mutex held and must not call push() or all(), which would lock the same mutex
    // again. The result is false when the limit passes first.
    template <class Pred> bool wait(Pred pred, std::chrono::seconds limit = 120s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return pred(m_events); });
    }
    // Returns a copy, so a test can walk the list while a job thread goes on pushing.
    std::vector<ConvertProgress> all() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Takes the list instead of locking, which lets it run inside a wait() predicate.
    static bool ended(const std::vector<ConvertProgress>& ev, const std::string& id) {
        for (const auto& e : ev)
            if (e.id == id && (e.state == "done" || e.state == "failed" || e.state == "cancelled"))
                return true;
        return false;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<ConvertProgress> m_events;
};

// The slot is cleared after the last event, so this polls rather than waits for an event.
bool idle(const std::shared_ptr<ConvertQueue>& q) {
    // 12000 rounds of 10 ms give about 120 s, the same limit as Events::wait.
    for (int i = 0; i < 12000; ++i) {
        if (!q->running_id() && q->waiting() == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Repeats in a row are folded: "waiting", "running" at 0.0 and "running" at 1.0 give {"waiting",
// "running"}. A size of 2 or more therefore means that the job has left "waiting", however many
// progress events it sent.
std::vector<std::string> states_of(const std::vector<ConvertProgress>& ev, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : ev)
        if (e.id == id && (out.empty() || out.back() != e.state))
            out.push_back(e.state);
    return out;
}

// The process id keeps test programs running side by side apart. The folder is emptied first
// because an earlier process with the same id may have left one behind.
fs::path temp_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("kr-convert-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A valid job with all ten keys, for tests that then spoil or add a single key.
Json job_json(const std::string& id, const std::string& input) {
    return {{"id", id},      {"input", input}, {"format", "mp4"}, {"height", 0},     {"quality", "medium"},
            {"mute", false}, {"start", 0.0},   {"end", 0.0},      {"gifWidth", 320}, {"gifFps", 10}};
}

// mute, start and end keep the defaults of ConvertReq; with height 0 the output name gets no
// "-720p" style part.
ConvertReq req(const std::string& id, const std::string& input, const std::string& format = "mp4",
               std::uint32_t height = 0) {
    ConvertReq r;
    r.id = id;
    r.input = input;
    r.format = format;
    r.height = height;
    r.quality = "small";
    r.gif_width = 160;
    r.gif_fps = 5;
    return r;
}

TEST(ConvertJobs, OneMalformedJobRejectsTheWholeCommand) {
    struct Case {
        const char* key;
        Json value; // null: the key is left out
    };
    // Each of the ten keys is spoiled once: five are left out and five hold a wrong value. -1 and
    // 1.5 are numbers, but not the unsigned integers that height and gifWidth need, and "0" is a
    // string, not a number.
    const Case cases[] = {{"id", nullptr},      {"input", 5},       {"format", nullptr}, {"height", -1},
                          {"quality", nullptr}, {"mute", "yes"},    {"start", "0"},      {"end", nullptr},
                          {"gifWidth", 1.5},    {"gifFps", nullptr}};
    for (const auto& c : cases) {
        Json bad = job_json("b", "/x.mov");
        if (c.value.is_null())
            bad.erase(c.key);
        else
            bad[c.key] = c.value;
        // The bad job comes second, so a reader that stopped after the first good one, or returned
        // just the good ones, would fail here.
        Json args = {{"jobs", Json::array({job_json("a", "/a.mov"), bad})}};
        auto r = read_convert_jobs(&args);
        ASSERT_FALSE(r) << c.key;
        // The message names the whole "jobs" argument, whichever key was wrong.
        EXPECT_NE(r.error().find("invalid args `jobs` for command `convert_start`"), std::string::npos)
            << r.error();
    }
    // An unknown key is no error, unlike a missing one.
    Json good = job_json("a", "/a.mov");
    good["extra"] = "ignored";
    Json args = {{"jobs", Json::array({good})}};
    auto r = read_convert_jobs(&args);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].gif_width, 320u);
    // Arguments without any "jobs" key are refused too, not read as an empty list.
    Json none = Json::object();
    EXPECT_FALSE(read_convert_jobs(&none));
}

TEST(ConvertNames, OutputNamesFollowFormatAndHeightAndNeverTheInputsOwnName) {
    struct Case {
        const char* input;
        const char* format;
        std::uint32_t height;
        const char* folder;
        const char* want;
    };
    // The height part comes before "-hevc", and gif and m4a ignore the height. An unknown format
    // such as webm ends as .mp4. "-converted" depends on the file name alone: clip.mp4 gets it
    // even when the output goes to another folder. Only the last extension is dropped, so a.b.mov
    // gives a.b.m4a, and a name that is nothing but an extension becomes "video".
    const Case cases[] = {
        {"/v/clip.mov", "mp4", 0, "/out", "/out/clip.mp4"},
        {"/v/clip.mov", "mp4", 720, "/out", "/out/clip-720p.mp4"},
        {"/v/clip.mov", "hevc", 0, "/out", "/out/clip-hevc.mp4"},
        {"/v/clip.mov", "hevc", 1080, "/out", "/out/clip-1080p-hevc.mp4"},
        {"/v/clip.mov", "gif", 480, "/out", "/out/clip.gif"},
        {"/v/clip.mov", "m4a", 480, "/out", "/out/clip.m4a"},
        {"/v/clip.mov", "webm", 360, "/out", "/out/clip-360p.mp4"},
        {"/v/clip.mp4", "mp4", 0, "/out", "/out/clip-converted.mp4"},
        {"/v/clip.mp4", "mp4", 0, "/v", "/v/clip-converted.mp4"},
        {"/v/./clip.gif", "gif", 0, "/v/", "/v/clip-converted.gif"},
        {"/v/noext", "mp4", 0, "/out", "/out/noext.mp4"},
        {"/v/.mov", "mp4", 0, "/out", "/out/video.mp4"},
        {"/v/a.b.mov", "m4a", 0, "/out", "/out/a.b.m4a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(converted_output_path(req("x", c.input, c.format, c.height), c.folder).string(), c.want)
            << c.input << " " << c.format << " " << c.height;
}

TEST(ConvertNames, ATakenNameGetsTheNextNumber) {
    fs::path dir = temp_dir("names");
    // Both names that the cases below would get are taken before the first lookup.
    std::ofstream(dir / "clip-converted.mp4") << "x";
    std::ofstream(dir / "clip.mp4") << "x";
    struct Case {
        const char* input;
        const char* want;
    };
    // clip.mp4 first becomes clip-converted.mp4 and then needs the number, while clip.mov becomes
    // clip.mp4 and needs it directly. The number goes after "-converted" and before the extension.
    const Case cases[] = {{"/v/clip.mp4", "clip-converted (2).mp4"}, {"/v/clip.mov", "clip (2).mp4"}};
    for (const auto& c : cases) {
        auto got = unique_path(converted_output_path(req("x", c.input), dir));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->filename().string(), c.want);
    }
    fs::remove_all(dir);
}

TEST(ConvertEnds, FailuresMapToTheStatesThePageShows) {
    struct Case {
        PlatformError error;
        const char* state;
        const char* code;
    };
    // The kind of error is looked at before its text: "media" and "x" do not reach the page. Only
    // a plain failure passes its text on as the code, and only the exact, lower-case text
    // "cancelled" turns the state into "cancelled".
    const Case cases[] = {
        {PlatformError::unsupported("media"), "failed", "unsupported"},
        {PlatformError::no_permission("x"), "failed", "failed"},
        {PlatformError::failed("cancelled"), "cancelled", "cancelled"},
        {PlatformError::failed("noVideo"), "failed", "noVideo"},
        {PlatformError::failed("read: bad"), "failed", "read: bad"},
        {PlatformError::failed("Cancelled"), "failed", "Cancelled"},
    };
    for (const auto& c : cases) {
        auto e = convert_failure(c.error);
        EXPECT_EQ(e.state, c.state) << c.error.text;
        EXPECT_EQ(e.code, c.code) << c.error.text;
    }
}

TEST(ConvertProgressGate, AtMostOneReportPer200MsPlusTheLastOne) {
    using C = ProgressGate::Clock;
    // A fixed start and hand-made times replace the real clock, so the test neither sleeps nor
    // depends on the machine's speed.
    const C::time_point t0{};
    ProgressGate gate(t0);
    struct Step {
        int ms;
        double fraction;
        bool pass;
    };
    // The steps share one gate, so their order matters. 0 passes because the gate starts one
    // second in the past. 199 is still too early and 200 is just enough. From there 350 is only
    // 150 ms later, while 401 is 201 ms later. 402 and 403 pass just because the fraction is 1.0.
    const Step steps[] = {{0, 0.0, true},    {10, 0.1, false}, {199, 0.2, false}, {200, 0.3, true},
                          {350, 0.4, false}, {401, 0.5, true}, {402, 1.0, true},  {403, 1.0, true}};
    for (const auto& s : steps)
        EXPECT_EQ(gate.pass(s.fraction, t0 + std::chrono::milliseconds(s.ms)), s.pass) << s.ms;
}

TEST(ConvertEvents, PayloadKeysInTheirOrder) {
    // The text is compared as a whole, so key order counts. An absent output or code is written as
    // null rather than left out, and a whole number still shows as 1.0 or 0.0.
    EXPECT_EQ(convert_progress_json({"a", "done", 1.0, std::string("/o/x.mp4"), std::nullopt}).dump(),
              R"({"id":"a","state":"done","progress":1.0,"output":"/o/x.mp4","code":null})");
    EXPECT_EQ(convert_progress_json({"b", "cancelled", 0, std::nullopt, std::string("cancelled")}).dump(),
              R"({"id":"b","state":"cancelled","progress":0.0,"output":null,"code":"cancelled"})");
}

TEST(ConvertBinding, TheJobIsSentWithItsKeysInOrderAndWithoutTheId) {
    // The end is given as the integer 0 but must come out as 0.0, since it is sent as a
    // floating-point value.
    ConversionJob j{"/in/a.mov", "/out/a.gif", "gif", 480, "high", true, 1.5, 0, 320, 12};
    EXPECT_EQ(media::conversion_job_json(j),
              R"({"input":"/in/a.mov","output":"/out/a.gif","format":"gif","height":480,"quality":"high",)"
              R"("mute":true,"start":1.5,"end":0.0,"gifWidth":320,"gifFps":12})");
}

TEST(ConvertBinding, TheTrampolineAnswersGoOnOrCancel) {
    std::vector<double> seen;
    ProgressHandler go = [&](double f) {
        seen.push_back(f);
        return true;
    };
    ProgressHandler stop = [&](double f) {
        seen.push_back(f);
        return false;
    };
    // The handler's address is passed as the context pointer, so the handler has to outlive the
    // call. 1 tells the library to go on and 0 to stop.
    EXPECT_EQ(media::convert_progress_trampoline(&go, 0.25), 1);
    EXPECT_EQ(media::convert_progress_trampoline(&stop, 0.5), 0);
    // An exception must not unwind through the library's C frames, so it is caught and answered
    // like "go on".
    ProgressHandler throws = [](double) -> bool { throw std::runtime_error("x"); };
    EXPECT_EQ(media::convert_progress_trampoline(&throws, 0.75), 1) << "nothing escapes into C";
    // The throwing handler records nothing, which leaves the two earlier fractions.
    EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5}));
}

// A stand-in conversion that holds each job until the test lets it go.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // A count and not a flag: the first job passes at 1, the second at 2. A release given before
    // its job starts is kept and not lost.
    int released = 0;
    void release() {
        std::lock_guard l(m);
        ++released;
        cv.notify_all();
    }
};

// The environment's functions capture the fixture and are copied into job threads, so no job may
// outlive a test. TearDown sees to that.
class QueueWithStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = temp_dir("standin");
        for (auto n : {"a.mov", "b.mov", "c.mov"})
            std::ofstream(dir / n) << "x";
        env.emit = [this](const ConvertProgress& p) { events.push(p); };
        // Neither folder exists yet, so the queue has to create both levels.
        env.save_dir = [this] { return dir / "out" / "deeper"; };
        // Runs on a job thread, hence the lock around the list that the test reads.
        env.store_last_saved = [this](const fs::path& p) {
            std::lock_guard l(saved_mutex);
            saved.push_back(p);
        };
        env.convert = [this](const ConversionJob& job, ProgressHandler progress) -> PResult<void> {
            int mine;
            {
                std::lock_guard l(gate.m);
                // The job's place in the starting order, counted from 0 and guarded by gate.m.
                mine = started++;
            }
            // The answer is ignored here, so a cancelled job stays held until it is released and
            // notices the cancel only at the last report.
            progress(0.0);
            std::unique_lock l(gate.m);
            // Job 0 needs released to be at least 1, job 1 at least 2. After 120 s the job goes on
            // anyway, so a failed test cannot hang for good.
            gate.cv.wait_for(l, 120s, [&] { return gate.released > mine; });
            // The last report calls back into the queue and the event list, so the gate's lock is
            // given up first.
            l.unlock();
            // false means that the job's cancel flag is set. This exact text is what
            // convert_failure turns into the state "cancelled".
            if (!progress(1.0))
                return fail(PlatformError::failed("cancelled"));
            std::ofstream(job.output) << "converted";
            return {};
        };
    }
    void TearDown() override {
        // No test here starts more than three held conversions, so three releases free whatever is
        // left; surplus ones do no harm. The folder and the members may go only after the queue is
        // idle.
        gate.release();
        gate.release();
        gate.release();
        EXPECT_TRUE(idle(queue));
        fs::remove_all(dir);
    }
    fs::path dir;
    Events events;
    Gate gate;
    int started = 0;
    std::mutex saved_mutex;
    std::vector<fs::path> saved;
    ConvertEnv env;
    // The queue must be owned by a shared pointer from the start, since shared_from_this needs an
    // existing owner.
    std::shared_ptr<ConvertQueue> queue = std::make_shared<ConvertQueue>();
};

TEST_F(QueueWithStandIn, OneJobRunsAtATimeAndMissingInputsGetNoEvent) {
    // "gone" does not exist and "dir" is a folder. Neither is a regular file, so only a and b
    // enter the queue.
    queue->start({req("a", (dir / "a.mov").string()), req("gone", (dir / "gone.mov").string()),
                  req("dir", dir.string()), req("b", (dir / "b.mov").string())},
                 env);
    ASSERT_TRUE(events.wait(
        [](auto& ev) { return !states_of(ev, "a").empty() && states_of(ev, "a").back() == "running"; }));
    EXPECT_EQ(queue->running_id(), "a");
    // The running job is no longer counted as waiting, which leaves only b.
    EXPECT_EQ(queue->waiting(), 1u);
    EXPECT_EQ(states_of(events.all(), "b"), (std::vector<std::string>{"waiting"})) << "b waits while a runs";
    gate.release();
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "a"); }));
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "b").size() >= 2; }));
    gate.release();
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "b"); }));
    auto ev = events.all();
    EXPECT_EQ(states_of(ev, "a"), (std::vector<std::string>{"waiting", "running", "done"}));
    EXPECT_EQ(states_of(ev, "b"), (std::vector<std::string>{"waiting", "running", "done"}));
    EXPECT_TRUE(states_of(ev, "gone").empty());
    EXPECT_TRUE(states_of(ev, "dir").empty());
    EXPECT_EQ(ev[0].id, "a");
    EXPECT_EQ(ev[1].id, "b") << "every waiting event comes before the first running one";
    const fs::path out = dir / "out" / "deeper";
    EXPECT_TRUE(fs::exists(out / "a.mp4")) << "the folder is created";
    EXPECT_TRUE(fs::exists(out / "b.mp4"));
    // The paths are read right after b's "done", so the queue has to store a path before it sends
    // that event.
    std::lock_guard l(saved_mutex);
    EXPECT_EQ(saved, (std::vector<fs::path>{out / "a.mp4", out / "b.mp4"}));
}

TEST_F(QueueWithStandIn, CancellingAWaitingJobEndsItAtOnceAndTheRunningOneLater) {
    queue->start({req("a", (dir / "a.mov").string()), req("b", (dir / "b.mov").string()),
                  req("c", (dir / "c.mov").string())},
                 env);
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "a").size() >= 2; }));
    // The events are read without a wait: the "cancelled" event of a waiting job must be out
    // before cancel() returns. It is the last one because a is held at the gate and silent.
    queue->cancel("b", env);
    auto ev = events.all();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().state, "cancelled");
    EXPECT_EQ(ev.back().id, "b");
    EXPECT_EQ(ev.back().code, "cancelled");
    queue->cancel("nobody", env);
    // This only sets the flag of a. The held conversion learns of it after the release, when
    // progress(1.0) answers false.
    queue->cancel("a", env);
    EXPECT_EQ(events.all().size(), ev.size()) << "the running job says nothing at once";
    gate.release();
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "a"); }));
    EXPECT_EQ(states_of(events.all(), "a").back(), "cancelled");
    EXPECT_FALSE(fs::exists(dir / "out" / "deeper" / "a.mp4")) << "the claimed name is removed";
    // c starts although b, which stood before it, was taken out of the queue. It is still held
    // here and TearDown releases it.
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "c").size() >= 2; })) << "the queue goes on";
    EXPECT_TRUE(states_of(events.all(), "b") == (std::vector<std::string>{"waiting", "cancelled"}));
}

TEST_F(QueueWithStandIn, AFolderThatCannotBeWrittenIsNamedWithTheReason) {
    const fs::path blocked = dir / "blocked";
    // A regular file as the parent makes creating "videos" below it fail with "Not a directory".
    std::ofstream(blocked) << "a file where the folder should be";
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // Without the write bit the folder can be listed and entered, but no file can be created in
    // it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    struct Row {
        const char* name;
        fs::path folder;
        std::string code;
    } rows[] = {
        {"a file in the way", blocked / "videos", "write: " + (blocked / "videos").string() + ": Not a directory"},
        // Root writes anywhere: the permission case holds only for everyone else.
        {"a folder without write permission", ::geteuid() == 0 ? fs::path() : locked,
         "write: " + locked.string() + ": Permission denied"},
    };
    for (const auto& r : rows) {
        // An empty folder marks a row that does not apply to this user.
        if (r.folder.empty())
            continue;
        // The function refers to the loop's row, so the idle() check at the end of the round also
        // keeps a job from using it too late. No gate release is needed, because the job fails
        // before its conversion starts.
        env.save_dir = [&] { return r.folder; };
        queue->start({req(r.name, (dir / "a.mov").string())}, env);
        ASSERT_TRUE(events.wait([&](auto& ev) { return Events::ended(ev, r.name); })) << r.name;
        const auto ev = events.all();
        EXPECT_EQ(ev.back().state, "failed") << r.name;
        EXPECT_EQ(ev.back().code, r.code) << r.name;
        EXPECT_TRUE(idle(queue));
    }
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(QueueWithStandIn, AClaimLeftByAKilledConversionIsSwept) {
    const fs::path out = dir / "out" / "deeper";
    fs::create_directories(out);
    std::ofstream(out / "kept.mp4") << "a finished result of another program";
    // A program converting a.mov is killed while its job runs.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child works on its own copy of the memory. It gets a silent emit and a conversion
        // that never returns, so the claimed name and its note stay until the kill.
        ConvertEnv stuck = env;
        stuck.emit = [](const ConvertProgress&) {};
        stuck.convert = [](const ConversionJob&, ProgressHandler) -> PResult<void> {
            for (;;)
                ::pause();
        };
        auto q = std::make_shared<ConvertQueue>();
        q->start({req("a", (dir / "a.mov").string())}, stuck);
        // The child must not return from here, or it would run the rest of the test a second time.
        for (;;)
            ::pause();
    }
    ASSERT_GT(child, 0);
    // Counts the claim notes, the hidden files that stand beside a claimed output name.
    auto notes = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(out))
            n += e.path().filename().string().starts_with(".cv-claim-");
        return n;
    };
    // Both the claimed file and its note must be there before the kill, or there would be nothing
    // to sweep. The wait for the child afterwards reaps it, so its process id is no longer in use
    // when the next job meets the note.
    for (int i = 0; i < 12000 && !(fs::exists(out / "a.mp4") && notes() == 1); ++i)
        std::this_thread::sleep_for(10ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(fs::exists(out / "a.mp4")) << "the killed job claimed its name";
    ASSERT_EQ(notes(), 1);
    // A note of another dead program naming a file that is not empty: the file stays.
    std::ofstream(out / (".cv-claim-" + std::to_string(child) + "-99")) << "kept.mp4";

    // The same input leads to the same output name, so this job would end as "a (2).mp4" if the
    // old claim still stood.
    queue->start({req("again", (dir / "a.mov").string())}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "again").size() >= 2; }));
    gate.release();
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "again"); }));
    EXPECT_EQ(events.all().back().output, (out / "a.mp4").string()) << "the name is free again, no \"a (2)\"";
    EXPECT_FALSE(fs::exists(out / "a (2).mp4"));
    EXPECT_TRUE(fs::exists(out / "kept.mp4"));
    EXPECT_TRUE(idle(queue));
    // Checked once the queue is idle: the killed job's note, the planted one and this job's own
    // must all be gone by then.
    EXPECT_EQ(notes(), 0) << "the notes are gone";
}

TEST_F(QueueWithStandIn, ClosingTheWindowDropsWaitingJobsAndCancelsTheRunningOne) {
    queue->start({req("a", (dir / "a.mov").string()), req("b", (dir / "b.mov").string())}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "a").size() >= 2; }));
    queue->drop_all();
    // The release comes after drop_all(), so the held conversion finds its cancel flag set at the
    // last report.
    gate.release();
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "a"); }));
    ASSERT_TRUE(idle(queue));
    EXPECT_EQ(states_of(events.all(), "a").back(), "cancelled");
    EXPECT_EQ(states_of(events.all(), "b"), (std::vector<std::string>{"waiting"}))
        << "dropped without an event";
    EXPECT_EQ(queue->waiting(), 0u);
}

TEST_F(QueueWithStandIn, ShutdownEndsTheRunningJobAndNothingReportsAfterIt) {
    // This conversion does not use the gate, because shutdown() blocks the test's thread and
    // nobody could release it. It asks every 5 ms and ends soon after the flag is set.
    env.convert = [](const ConversionJob&, ProgressHandler progress) -> PResult<void> {
        while (progress(0.5))
            std::this_thread::sleep_for(5ms);
        return fail(PlatformError::failed("cancelled"));
    };
    queue->start({req("a", (dir / "a.mov").string()), req("b", (dir / "b.mov").string())}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "a").size() >= 2; }));
    queue->shutdown(120s);
    EXPECT_FALSE(queue->running_id()) << "shutdown returns once the job has ended";
    // Once the running job has ended no event can follow, so the count is a fixed mark.
    const auto seen = events.all().size();
    // c.mov is a regular file and would normally get a "waiting" event before start() returns.
    // Only the closed queue keeps it out.
    queue->start({req("c", (dir / "c.mov").string())}, env);
    EXPECT_EQ(events.all().size(), seen)
        << "no job is queued after shutdown, and the cancelled one said nothing";
    EXPECT_EQ(states_of(events.all(), "b"), (std::vector<std::string>{"waiting"}));
    // The claimed name is removed even though the job no longer reports its end.
    EXPECT_FALSE(fs::exists(dir / "out" / "deeper" / "a.mp4"));
}

TEST_F(QueueWithStandIn, AJobThreadThatCannotStartFailsAndTheNextJobRuns) {
    int spawns = 0;
    // Refuses the first job thread and starts the second, so a fails without having run and b gets
    // the slot.
    env.spawn = [&](std::function<void()> body) {
        if (spawns++ == 0)
            return false;
        std::thread(std::move(body)).detach();
        return true;
    };
    queue->start({req("a", (dir / "a.mov").string()), req("b", (dir / "b.mov").string())}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "b").size() >= 2; }));
    auto ev = events.all();
    // There is no "running" in between, since the conversion of a was never reached.
    EXPECT_EQ(states_of(ev, "a"), (std::vector<std::string>{"waiting", "failed"}));
    for (const auto& e : ev)
        if (e.id == "a" && e.state == "failed")
            EXPECT_EQ(e.code, "failed");
    // b is held at the gate, so it still has the slot here.
    EXPECT_EQ(queue->running_id(), "b");
}

// The real media library from the build tree.
class QueueWithLibrary : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the tests share the encoded inputs. A failed command ends
    // the setup at that point.
    static void SetUpTestSuite() {
        s_dir = new fs::path(temp_dir("real"));
        const std::string d = s_dir->string();
        // True only if the command ran and exited with 0; its output is thrown away.
        auto run = [](const std::string& cmd) {
            return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
        };
        ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440 "
                        "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                        d + "/a.mp4'"));
        // The same bytes under another name and extension, as a second input.
        ASSERT_TRUE(run("cp '" + d + "/a.mp4' '" + d + "/b.mov'"));
        // 30 s at 30 frames per second make 900 frames, so the conversion is still under way when
        // a test cancels it.
        ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=640x360:rate=30 -t 30 -c:v libx264 "
                        "-preset ultrafast -pix_fmt yuv420p '" +
                        d + "/long.mp4'"));
        // Sound without a picture: it can become an m4a but not a gif.
        ASSERT_TRUE(run("ffmpeg -nostdin -y -f lavfi -i sine=f=440 -t 1 '" + d + "/voice.wav'"));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*s_dir);
        delete s_dir;
    }
    void SetUp() override {
        // Each test gets an output folder named after itself, so a check for an empty folder is
        // not disturbed by another test's results.
        out =
            *s_dir / ("out-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        env.emit = [this](const ConvertProgress& p) { events.push(p); };
        env.save_dir = [this] { return out; };
        env.store_last_saved = [](const fs::path&) {};
        env.convert = [](const ConversionJob& job, ProgressHandler progress) {
            return media::convert_media(load_media_library(), job, progress);
        };
    }
    // Job threads use the fixture through env.emit and env.save_dir, so they have to be done
    // before it is destroyed.
    void TearDown() override { EXPECT_TRUE(idle(queue)); }
    std::string in(const char* name) { return (*s_dir / name).string(); }

    static inline fs::path* s_dir = nullptr;
    fs::path out;
    Events events;
    ConvertEnv env;
    std::shared_ptr<ConvertQueue> queue = std::make_shared<ConvertQueue>();
};

TEST_F(QueueWithLibrary, TwoJobsRunInOrderFromZeroToOne) {
    ASSERT_NE(load_media_library(), nullptr) << "the build tree's libcvmedia";
    queue->start({req("one", in("a.mp4"), "mp4", 120), req("two", in("b.mov"), "gif")}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "two"); }));
    auto ev = events.all();
    EXPECT_EQ(states_of(ev, "one"), (std::vector<std::string>{"waiting", "running", "done"}));
    EXPECT_EQ(states_of(ev, "two"), (std::vector<std::string>{"waiting", "running", "done"}));
    // 0 also stands for "not found yet" in two_running. That works because the first event is a
    // "waiting" one, so no "running" event can have index 0.
    std::size_t one_done = 0, two_running = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].id == "one" && ev[i].state == "done")
            one_done = i;
        if (ev[i].id == "two" && ev[i].state == "running" && !two_running)
            two_running = i;
    }
    EXPECT_LT(one_done, two_running) << "the second job waits for the first";
    for (const char* id : {"one", "two"}) {
        std::vector<double> running;
        std::optional<std::string> output;
        for (const auto& e : ev)
            if (e.id == id && e.state == "running")
                running.push_back(e.progress);
            else if (e.id == id && e.state == "done")
                output = e.output;
        ASSERT_FALSE(running.empty()) << id;
        EXPECT_EQ(running.front(), 0.0) << id;
        // The limit on events may drop steps in between, but 1.0 always passes, so it has to be
        // the last "running" value.
        EXPECT_EQ(running.back(), 1.0) << id;
        ASSERT_TRUE(output) << id;
        EXPECT_GT(fs::file_size(*output), 0u) << id;
    }
    EXPECT_TRUE(fs::exists(out / "a-120p.mp4"));
    EXPECT_TRUE(fs::exists(out / "b.gif"));
}

TEST_F(QueueWithLibrary, CancellingTheRunningJobLeavesNoFile) {
    ASSERT_NE(load_media_library(), nullptr);
    queue->start({req("long", in("long.mp4"), "hevc", 0)}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return states_of(ev, "long").size() >= 2; }));
    queue->cancel("long", env);
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "long"); }));
    auto ev = events.all();
    EXPECT_EQ(ev.back().state, "cancelled");
    EXPECT_EQ(ev.back().code, "cancelled");
    EXPECT_EQ(ev.back().output, std::nullopt);
    // The folder is read straight after the event, so the clean-up, claim note included, has to
    // come before "cancelled" is sent.
    EXPECT_TRUE(fs::is_empty(out)) << "neither the output nor a partial file is left";
}

TEST_F(QueueWithLibrary, AGifOfSoundOnlyFailsAndTheNextJobRuns) {
    ASSERT_NE(load_media_library(), nullptr);
    // Both jobs read the same sound file, so the second one's success shows that the first failed
    // because of its format and not its input.
    queue->start({req("gif", in("voice.wav"), "gif"), req("next", in("voice.wav"), "m4a")}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "next"); }));
    auto ev = events.all();
    EXPECT_EQ(states_of(ev, "gif").back(), "failed");
    for (const auto& e : ev)
        if (e.id == "gif" && e.state == "failed")
            EXPECT_EQ(e.code, "noVideo");
    EXPECT_EQ(states_of(ev, "next").back(), "done");
    // The name claimed for the gif is given up when the job fails.
    EXPECT_FALSE(fs::exists(out / "voice.gif"));
    EXPECT_TRUE(fs::exists(out / "voice.m4a"));
}

TEST_F(QueueWithLibrary, WithoutTheLibraryEveryJobIsUnsupportedAndLeavesNoFile) {
    // A null library stands for one that could not be loaded; convert_media answers it with an
    // "unsupported" error.
    env.convert = [](const ConversionJob& job, ProgressHandler progress) {
        return media::convert_media(nullptr, job, progress);
    };
    queue->start({req("x", in("a.mp4"), "mp4"), req("y", in("b.mov"), "gif")}, env);
    ASSERT_TRUE(events.wait([](auto& ev) { return Events::ended(ev, "y"); }));
    for (const auto& e : events.all())
        if (e.state == "failed")
            EXPECT_EQ(e.code, "unsupported") << e.id;
    EXPECT_EQ(states_of(events.all(), "x").back(), "failed");
    // Both jobs had failed by now, and neither left an empty claimed file or a note behind.
    EXPECT_TRUE(fs::is_empty(out));
}

} // namespace
