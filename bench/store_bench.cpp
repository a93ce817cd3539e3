// Settings store figures: resident memory over 10,000 saves, and kill -9 during rapid saves (the store must
// be valid JSON every time and no temporary file may stay once the store is opened again).
//   build/bench/store_bench [folder]
#include "settings/store.h"
#include "proc_memory.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kr;

namespace {

// Two measurements run in turn, each in its own subfolder: repeated saves inside this process with
// resident memory read before and after, then children that save without pause until the parent
// kills them. After each kill the parent reads the file back and counts leftover temporaries; one
// last child opens the store before the final count. Only invalid files decide the exit code.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The dot at each end of the prefix matters: ".settings.json.x1" is counted, "settings.json" is
// not.
int temporaries(const fs::path& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".settings.json."))
            ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/kr-store-bench-XXXXXX";
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path(::mkdtemp(pattern));
    fs::create_directories(folder);

    {
        auto store = KvStore::open_path(folder / "rss" / "settings.json");
        Json settings = {{"uiLang", "en"}, {"shortcuts", {{"snip", "Alt+A"}}}, {"colors", Json::array()}};
        // These saves let one-time allocations settle, so that they do not show up as growth.
        for (int i = 0; i < 1000; ++i)
            (void)store->set_and_save("settings", settings);
        const long warm = kr::bench::rss_kb();
        for (int i = 0; i < 10000; ++i) {
            settings["n"] = i;
            (void)store->set_and_save("settings", settings);
        }
        std::printf("rss after 1,000 saves: %ld KB; after 10,000 more: %ld KB (growth %ld KB)\n", warm, kr::bench::rss_kb(),
                    kr::bench::rss_kb() - warm);
    }

    const fs::path file = folder / "kill" / "settings.json";
    // The fixed seed repeats the same series of delays in every run, each from 2 to just under 22
    // ms.
    std::mt19937 random(42);
    int invalid = 0, left_before_open = 0;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = ::fork();
        // The child never leaves its loop, so it cannot run on into the parent's code; only the
        // kill ends it.
        if (child == 0) {
            auto store = KvStore::open_path(file);
            for (int i = 0;; ++i)
                (void)store->set_and_save("n", Json{{"i", i}, {"pad", std::string(4096, 'x')}});
        }
        ::usleep(2000 + random() % 20000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped, so it no longer writes. Empty text is not counted as invalid,
        // since a child killed before its first save leaves no file to read.
        const std::string text = read(file);
        if (!text.empty() && !parse_json(text).is_object())
            ++invalid;
        // This is a sum over rounds: a file that stays for three rounds adds three.
        left_before_open += temporaries(file.parent_path());
    }
    // A fresh process opens the store the way the program does at start.
    const pid_t opener = ::fork();
    if (opener == 0) {
        auto store = KvStore::open_path(file);
        // Leaving this way skips the flush of output buffers inherited from the parent, which
        // could otherwise print the memory line twice.
        std::_Exit(store->get("n") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(opener, &status, 0);
    std::printf("kill -9 during 200 rapid saves: %d invalid stores; temporaries seen before the next open: %d; "
                "after it: %d\n",
                invalid, left_before_open, temporaries(file.parent_path()));
    fs::remove_all(folder);
    return invalid == 0 ? 0 : 1;
}
