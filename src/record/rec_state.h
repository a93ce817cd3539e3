#pragma once
// The recording's managed state: the running recording, the last result card and the two counters. The
// set-up, bar and busy flags are the mode flags of the action targets (rec_setup, rec_bar, rec_busy), which
// the dispatcher and the Escape path read without this state.
//
// Threading: `recording` and `last_card` are separate locks, each held only to copy or replace; no other lock
// is taken while one is held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

enum class RecKind : std::uint8_t { Screen, Audio };

// "screen" / "audio".
const char* rec_kind_text(RecKind kind);

using RecClock = std::chrono::steady_clock;

struct RecHandle {
    RecClock::time_point started;
    RecClock::duration paused_total{};
    std::optional<RecClock::time_point> pause_start;
    std::uint64_t seq = 0;
    RecKind kind = RecKind::Screen;
    // The file claimed for it; an empty claim the recorder did not use is removed after the stop.
    std::filesystem::path path;
    // System sound and microphone both recorded: the stop mixes them into one track.
    bool mixes = false;
};

// What the result card shows; the payload of "rec:card".
struct RecCard {
    std::uint64_t seq = 0;
    RecKind kind = RecKind::Screen;
    std::string path;
    std::string name;
    double duration = 0;
    std::optional<std::string> error;
    std::optional<std::string> note;
    std::vector<std::string> parts;
    // The stop is still making the file: "Finishing…" with the mix's share done when one runs, and whether
    // a new recording was asked for meanwhile (it waits for this one).
    bool finishing = false;
    std::optional<double> progress;
    bool waiting = false;
};

struct RecState {
    mutable std::mutex card_mutex;
    std::optional<RecCard> last_card;
    mutable std::mutex recording_mutex;
    std::optional<RecHandle> recording;
    std::atomic<std::uint64_t> next_seq{0};
    std::atomic<std::uint64_t> card_gen{0};
    // A stop is finishing its files (the busy flag is set meanwhile).
    std::atomic<bool> finishing{false};
};

} // namespace kr
