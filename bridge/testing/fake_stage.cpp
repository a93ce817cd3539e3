// A stand-in pipeline stage for the bridge's tests. It reads NUL-terminated records like an Apertium stage in
// null-flush mode and, by its first option after -z:
//   --echo           answers each record unchanged
//   --slow-on WORD MS  the same, but waits MS milliseconds before answering a record holding WORD
//   --stall          never answers
//   --die            writes "boom: stage broke" to its error output and exits with 3
//   --abort-on-start writes a line to its error output and aborts before reading, as a stage does under a
//                    locale that is not generated
//   --flush-at-end   answers each record unchanged and writes one empty record when its input ends (as lt-proc
//                    does in null-flush mode)
//   --locale         answers each record with the LC_ALL, LC_MESSAGES and LANG it was started with
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    std::string mode = "--echo";
    int delay_ms = 0;
    std::string slow_word;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-z") continue;
        mode = a;
        if (a == "--slow-on" && i + 2 < argc) {
            slow_word = argv[++i];
            delay_ms = std::atoi(argv[++i]);
        }
        break;
    }
    if (mode == "--die") {
        std::fputs("boom: stage broke\n", stderr);
        return 3;
    }
    if (mode == "--abort-on-start") {
        std::fputs("terminate called after throwing an instance of 'std::runtime_error'\n"
                   "  what():  locale::facet::_S_create_c_locale name not valid\n",
                   stderr);
        std::abort();
    }
    auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : "-"); };
    std::string record;
    char c;
    while (::read(0, &c, 1) == 1) {
        if (c != '\0') {
            record += c;
            continue;
        }
        if (mode == "--stall") continue;
        if (!slow_word.empty() && record.find(slow_word) != std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (mode == "--locale") record = env("LC_ALL") + " " + env("LC_MESSAGES") + " " + env("LANG");
        record += '\0';
        if (::write(1, record.data(), record.size()) < 0) return 1;
        record.clear();
    }
    if (mode == "--flush-at-end" && ::write(1, "", 1) < 0) return 1;
    return 0;
}
