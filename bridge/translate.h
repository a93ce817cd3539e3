#pragma once
// The work behind the C exports: translation, pair status and the preparation of a pair.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace cvb {

struct Limits {
    std::chrono::milliseconds status{10'000};
    std::chrono::milliseconds translate{60'000};
};

nlohmann::json translate(const std::string& text, const std::string& from, const std::string& to,
                         const std::string& alt_to, const Limits& limits = {});
// 2 installed, 1 supported (PackageKit can install its package), 0 not supported, -2 no answer within the limit.
int translate_status(const std::string& from, const std::string& to, const Limits& limits = {});

// The code of a pair that has no mode: which side nothing installed serves.
std::string missing_pair_code(const std::string& source, const std::string& target);
bool on_main_thread();

} // namespace cvb
