// Translation bridge figures: the library loaded with dlopen as the program does, against the `apertium`
// command on the same texts in the same run.
//   translate_bench            warm sentence and paragraph (p50/p95), first call (fresh processes), the
//                              command, status, detection of 5000 characters, PSS of a warm pair and the
//                              children left after the idle stop
//   translate_bench --first    one first call in this process (used by the run above)
//   translate_bench --idle     children left after the idle stop, with a short idle limit (used by the run above)
#include "detect.h"
#include "proc_memory.h"
#include "pipeline.h"
#include "translate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

const char* kSentence = "The quick brown fox jumps over the lazy dog near the quiet river bank.";
const char* kParagraph =
    "Translation on the device keeps private text on the computer. The program sends nothing to a server when "
    "the language pair is installed, and the answer comes back in a few milliseconds because the engine stays "
    "warm between requests. When the pair is missing, the settings window tells the user which package to "
    "install. Long texts are translated in one request, and the formatting of paragraphs is kept, so that a "
    "copied article reads the same way in the other language as it did in the original one.";

struct Api {
    char* (*translate)(const char*, const char*, const char*, const char*);
    int (*status)(const char*, const char*);
    void (*free)(char*);
};

Api load() {
    void* h = dlopen(KR_BRIDGE_FILE, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", KR_BRIDGE_FILE, dlerror());
        std::exit(1);
    }
    return {reinterpret_cast<char* (*)(const char*, const char*, const char*, const char*)>(dlsym(h, "cv_translate")),
            reinterpret_cast<int (*)(const char*, const char*)>(dlsym(h, "cv_translate_status")),
            reinterpret_cast<void (*)(char*)>(dlsym(h, "cv_free"))};
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

double time_call(const Api& api, const char* text) {
    const auto t = Clock::now();
    char* r = api.translate(text, "en", "es", "");
    const double ms = ms_since(t);
    api.free(r);
    return ms;
}

double time_command(const char* text) {
    const auto t = Clock::now();
    std::string cmd = "printf '%s' '" + std::string(text) + "' | apertium eng-spa > /dev/null";
    if (std::system(cmd.c_str()) != 0) return -1;
    return ms_since(t);
}

std::vector<pid_t> children() {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children");
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
}

void report(const char* what, const std::vector<double>& v) {
    std::printf("%-34s p50 %7.1f ms   p95 %7.1f ms\n", what, percentile(v, 0.5), percentile(v, 0.95));
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--first") {
        const Api api = load();
        std::printf("%.3f\n", time_call(api, kSentence));
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--idle") {
        // The library's own copy keeps its 5-minute limit; this process uses the linked parts instead.
        cvb::Pipelines::instance().set_idle_limit(std::chrono::milliseconds(500));
        (void)cvb::translate(kSentence, "en", "es", "");
        const std::size_t warm = children().size();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::printf("%zu %zu\n", warm, children().size());
        return 0;
    }
    const Api api = load();
    // First call of a process: fresh processes, so the pipeline starts cold each time.
    std::vector<double> first;
    for (int i = 0; i < 5; ++i) {
        std::string cmd = std::string(argv[0]) + " --first";
        FILE* p = popen(cmd.c_str(), "r");
        double ms = 0;
        if (p && std::fscanf(p, "%lf", &ms) == 1) first.push_back(ms);
        if (p) pclose(p);
    }
    std::vector<double> command, warm, paragraph, status;
    for (int i = 0; i < 5; ++i) command.push_back(time_command(kSentence));
    time_call(api, kSentence); // warm up
    for (int i = 0; i < 50; ++i) warm.push_back(time_call(api, kSentence));
    for (int i = 0; i < 30; ++i) paragraph.push_back(time_call(api, kParagraph));
    for (int i = 0; i < 50; ++i) {
        const auto t = Clock::now();
        api.status("en", "es");
        status.push_back(ms_since(t));
    }
    std::string long_text;
    while (long_text.size() < 5000) long_text += kParagraph;
    long_text.resize(5000);
    std::vector<double> detect;
    for (int i = 0; i < 50; ++i) {
        const auto t = Clock::now();
        (void)cvb::detect_language(long_text);
        detect.push_back(ms_since(t));
    }
    report("first call (new process)", first);
    report("apertium command, sentence", command);
    report("warm sentence", warm);
    report("warm paragraph (600 chars)", paragraph);
    report("cv_translate_status", status);
    report("language detection, 5000 chars", detect);
    std::printf("warm sentence p50 / command p50:    %.3f\n", percentile(warm, 0.5) / percentile(command, 0.5));
    std::printf("first call p50 / command p50:       %.3f\n", percentile(first, 0.5) / percentile(command, 0.5));

    long pss = 0;
    const auto kids = children();
    for (pid_t k : kids) pss += kr::bench::pss_kb(k);
    std::printf("warm eng-spa pair: %zu processes, PSS %.1f MB\n", kids.size(), pss / 1024.0);
    std::string cmd = std::string(argv[0]) + " --idle";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::size_t warm = 0, after = 0;
        if (std::fscanf(p, "%zu %zu", &warm, &after) == 2)
            std::printf("idle stop: %zu children while warm, %zu after\n", warm, after);
        pclose(p);
    }
    return 0;
}
