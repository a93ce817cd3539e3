#pragma once
// The tray's round 36 x 36 account picture: the member's avatar, or a colour disc chosen from the member id.
#include "account/account.h"
#include "account/avatar_picture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr::account {

// 32-bit FNV-1a over the text's code points.
std::uint32_t fnv1a_code_points(std::string_view utf8);
// 0..9; 1 for the empty id text.
int disc_colour_index(std::string_view id_text);
// The compact JSON of member "id"; "" when there is none.
std::string member_id_text(const Json& member);
// Absolute addresses as they are; otherwise api_base + "/" + the address without its leading slashes.
std::string avatar_address(std::string_view avatar, std::string_view api_base);

RgbaImage colour_disc_square(std::string_view id_text);
// The round mask: alpha times the coverage of a circle of radius 18.5 around the centre.
void apply_round_mask(RgbaImage& image);

// Makes and stores the picture for the current member unless it is current; rebuilds the tray when stored.
void update_tray_avatar(Account& account, const std::string& api_base);

} // namespace kr::account
