// Stores text and image clips in a loop until it is killed; after each store_clip that returned a stored
// row, appends the clip's fingerprint to LOG.
//   clip_crash_fixture CLIPS_DIR LOG RUN
#include "clips/clip_store.h"
#include "clips/clip_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    kr::ClipCfg cfg;
    cfg.max_items = 1'000'000;
    cfg.max_days = 0;
    kr::ClipStore store(argv[1], kr::ClipStore::Hooks{.read_cfg = [cfg] { return cfg; }});
    const int log = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0) return 1;
    const std::string run = argv[3];
    std::printf("started\n");
    std::fflush(stdout);
    for (unsigned i = 0;; ++i) {
        kr::ClipRecord r;
        const std::int64_t at = 1'750'000'000'000 + i;
        if (i % 3 == 0) {
            std::string png = kr::cliptest::fake_png(10 + i % 7, 10, i);
            png += std::string(2000 + (i % 5) * 20000, static_cast<char>('a' + i % 26)) + run;
            r = kr::cliptest::image_record(png, at, "Gimp");
        } else {
            std::string text = "run " + run + " clip " + std::to_string(i) + " 剪贴板 " +
                               std::string((i % 11) * 300, static_cast<char>('a' + i % 26));
            r = kr::cliptest::text_record(text, at, "Code");
        }
        if (store.store_clip(r) != kr::StoreOutcome::Failed) {
            const std::string line = r.hash + "\n";
            if (::write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
        }
    }
}
