#pragma once
// The member's picture from the bytes the service points at: decoded within small limits, scaled and cut to
// the tray's square.
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kr::account {

inline constexpr std::uint32_t kAvatarSide = 36;
// Limits for what the service points at: a bigger body or picture gives the colour disc.
inline constexpr std::size_t kAvatarMaxBytes = 5u << 20;
inline constexpr std::uint32_t kAvatarMaxSide = 4096;

// Decodes (format from the content), scales by max(36/w, 36/h) with Lanczos3 and cuts the centred square.
// None when the bytes are no picture, or the picture is larger than kAvatarMaxSide on a side.
std::optional<RgbaImage> avatar_square(std::string_view bytes);

} // namespace kr::account
