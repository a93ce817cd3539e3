#pragma once
// HTTP GET with libcurl for the manifest and the package. Thread-safe: each call has its own handle.
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kr::update {

// Called for every piece of body that arrives: its length and the announced total (absent when the server
// sent no length). Runs on the calling thread; must not throw.
using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

enum class TimeLimit {
    Whole, // the whole request must finish within the limit (the manifest)
    Stall, // connecting within the limit; then every stretch of that length must bring at least
           // `min_rate` bytes a second on average, and the whole download must end by `deadline`
};

struct FetchOptions {
    std::chrono::seconds timeout{30};
    TimeLimit limit = TimeLimit::Whole;
    std::size_t max_bytes = 1 << 20;
    std::string user_agent;
    // Stall only: a server dripping a byte now and then would otherwise hold the download open for ever.
    long min_rate = 1024;
    std::chrono::seconds deadline{2 * 60 * 60};
    // When set, the body is written to this descriptor instead of memory (the answer's bytes are then empty).
    int write_to_fd = -1;
};

// The body of a 2xx answer. Redirects are followed to https addresses only.
[[nodiscard]] Result<std::vector<std::uint8_t>> http_get(const std::string& url, const FetchOptions& options,
                                                         const ChunkFn& on_chunk = {});

} // namespace kr::update
