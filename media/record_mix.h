#pragma once
// The sound mixer: every audio track of `source` decoded, placed by its timestamps, summed into one 48 kHz
// stereo AAC track at 160 kbit/s; the first video track copied packet by packet (never re-encoded); the
// index first. The result is written to a hidden ".cv-mix-<pid>-<name>" beside `destination` and renamed
// onto it only when complete, so a crash never leaves a half file under the final name. Without audio
// tracks, or on any failure, false and only the hidden file is removed.
#include <functional>
#include <string>

namespace cvm::rec {

// `progress`, when given, hears the share of the source read so far (0 to 1) on the mixing thread.
bool mix(const std::string& source, const std::string& destination, bool audio_only,
         const std::function<void(double)>& progress = {});

} // namespace cvm::rec
