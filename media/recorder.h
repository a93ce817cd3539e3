#pragma once
// One recording: its screen grab and encoder threads, its sound streams and its segment file, from start to
// the final file. One recorder is current in the process at a time (the exports keep it).
//
// Threads: `start` and `stop` run on the caller's thread (never the program's main thread: the exports'
// headers say so). Every piece of recording state lives on one serial queue (record_queue.h) that also
// encodes and writes: the grab thread and the sound thread of libpulse only post samples to it. The status
// and pause calls never wait for it: status reads atomics, and pause stamps the call's time and puts its
// change ahead of the waiting work. The queue's 0.25 s tick cuts segments on time, closes a cut-off segment
// after its 1.5 s of grace, and has a fragment written every 10 s also while the screen stands still. A stop that arrives while `start` runs makes the start
// undo what it began and answer "failed: stopped".
#include "record_rules.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cvm::rec {

class Recorder {
public:
    explicit Recorder(RecReq request);
    ~Recorder();

    // None when capture runs, else the reply code.
    std::optional<std::string> start();
    // Ends capture, closes and publishes the file; the same reply to every call.
    nlohmann::json stop();
    // {"ok": true, "level": peak, "error": text} while current; each read leaves 0.6 of the level.
    nlohmann::json status();
    // While a stop finishes the files: the share of its sound mixing done, none when nothing is mixed.
    std::optional<double> finishing();
    // Pausing removes the paused time from the recording; the same state twice changes nothing.
    void set_paused(bool paused);

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

// The process-wide current recorder and the exports' bodies. After a stop, and until it answers, the status
// reads {"ok": false, "finishing": true} with "progress" (0 to 1) while the sound is being mixed.
nlohmann::json rec_start(const char* request);
nlohmann::json rec_stop();
nlohmann::json rec_status();
void rec_pause(bool paused);
int rec_mix(const char* source, const char* destination, int audio_only);
int rec_mic_status();

} // namespace cvm::rec
