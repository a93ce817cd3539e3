// A stand-in pipeline stage for the bridge's tests. It reads NUL-terminated records like an Apertium stage in
// null-flush mode and, by its first option after -z:
//   --echo           answers each record unchanged
//   --slow-on WORD MS  the same, but waits MS milliseconds before answering a record holding WORD
//   --stall          never answers
//   --die            writes "boom: stage broke" to its error output and exits with 3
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
        record += '\0';
        if (::write(1, record.data(), record.size()) < 0) return 1;
        record.clear();
    }
    return 0;
}
