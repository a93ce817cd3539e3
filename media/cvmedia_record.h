#pragma once
// The recorder's C exports of libcvmedia, as a caller declares them. Replies are JSON texts owned by the
// caller and released with cv_media_free.
//
// Threads: cv_rec_start blocks until capture runs (the first frame is queued; for audio alone, until sound
// flows or 3 s have passed) or the start has failed; cv_rec_stop blocks until the file is final, mix
// included; cv_rec_mix blocks for the whole mix. None of them may be called on the program's main thread
// (the GTK thread): a recording start touches the X server and the sound server and may take seconds.
// cv_rec_status, cv_rec_pause and cv_rec_mic_status return at once (the last one connects to the sound
// server, so not on the main thread either). While a cv_rec_stop is finishing its files, cv_rec_status answers
// {"ok": false, "finishing": true}, with "progress" (0 to 1) while the sound tracks are being mixed.
#include <cstdint>

extern "C" {
char* cv_rec_start(const char* request_json);
void cv_rec_pause(std::int32_t paused);
char* cv_rec_status();
char* cv_rec_stop();
// 1 when the sound server accepts a connection and names a default source, else 0 (never -1: no
// permission system asks about the microphone here).
std::int32_t cv_rec_mic_status();
// 1 mixed, 0 failed; writes a hidden ".cv-mix-<pid>-<name>" beside the destination and renames it on
// completion, so the destination is replaced only by a complete file.
std::int32_t cv_rec_mix(const char* source, const char* destination, std::int32_t audio_only);
}
