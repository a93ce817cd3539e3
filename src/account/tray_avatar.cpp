/*
 * Turns the signed-in member into a masked square picture for the tray and stores it in the
 * account state. update_tray_avatar lets one thread at a time through to make_tray_avatar, which
 * reads the member under with_state, downloads and decodes outside it, then stores picture and key
 * together. A member without a usable avatar gets a plain colour square picked by hashing the id
 * text. The stored key decides whether later calls have anything to do.
 */
#include "account/tray_avatar.h"

#include "service/api_client.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kr::account {
namespace {

constexpr std::uint32_t kColours[10] = {0xE8590C, 0xD6336C, 0xAE3EC9, 0x7048E8, 0x4263EB,
                                        0x1C7ED6, 0x1098AD, 0x0CA678, 0x2F9E44, 0xE67700};

} // namespace

std::uint32_t fnv1a_code_points(std::string_view utf8) {
    std::uint32_t hash = 2166136261u;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        gunichar cp = g_utf8_get_char_validated(p, end - p);
        // GLib answers -1 for an invalid sequence and -2 for one cut off by the end; stepping one
        // byte in both cases keeps the loop moving to the end.
        if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
            cp = static_cast<unsigned char>(*p); // not UTF-8: count the byte
            ++p;
        } else {
            p = g_utf8_next_char(p);
        }
        // A code point above 127 goes in as one step, so non-ASCII text hashes differently from
        // byte-wise FNV-1a. The unsigned product wraps modulo 2^32.
        hash = (hash ^ cp) * 16777619u;
    }
    return hash;
}

int disc_colour_index(std::string_view id_text) {
    // The empty text's 1 agrees with the bare start value: 2166136261 % 10 is 1.
    return id_text.empty() ? 1 : static_cast<int>(fnv1a_code_points(id_text) % 10u);
}

std::string member_id_text(const Json& member) {
    if (!member.is_object())
        return {};
    auto it = member.find("id");
    if (it == member.end())
        return {};
    // Dumping keeps the JSON type visible: the number 7 gives 7, the string gives "7" with its
    // quotes, and so another hash. The replace handler stops invalid UTF-8 from throwing.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string avatar_address(std::string_view avatar, std::string_view api_base) {
    if (avatar.starts_with("http://") || avatar.starts_with("https://"))
        return std::string(avatar);
    while (avatar.starts_with('/'))
        avatar.remove_prefix(1);
    return std::string(api_base) + "/" + std::string(avatar);
}

RgbaImage colour_disc_square(std::string_view id_text) {
    const std::uint32_t rgb = kColours[disc_colour_index(id_text)];
    RgbaImage out{kAvatarSide, kAvatarSide, {}};
    out.pixels.resize(kAvatarSide * kAvatarSide * 4);
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
        out.pixels[i] = static_cast<std::uint8_t>(rgb >> 16);
        out.pixels[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
        out.pixels[i + 2] = static_cast<std::uint8_t>(rgb);
        out.pixels[i + 3] = 255;
    }
    return out;
}

void apply_round_mask(RgbaImage& image) {
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Distances run from pixel centres to the fixed point (18, 18), so the mask fits only
            // a picture of side 36. Pixel (0, 18) lies 17.507 away, is covered 0.993, and its
            // alpha 255 becomes 253.
            const double d = std::hypot(x + 0.5 - 18.0, y + 0.5 - 18.0);
            const double coverage = std::clamp(18.5 - d, 0.0, 1.0);
            auto& a = image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3];
            a = static_cast<std::uint8_t>(std::clamp(a * coverage, 0.0, 255.0));
        }
}

namespace {

void make_tray_avatar(Account& account, const std::string& api_base) {
    std::optional<std::string> key;
    std::string id_text, avatar;
    bool current = false;
    account.with_state([&](AccountState& s) {
        if (!s.secret)
            return;
        id_text = member_id_text(s.secret->member);
        if (s.secret->member.is_object())
            if (auto it = s.secret->member.find("avatar"); it != s.secret->member.end() && it->is_string())
                avatar = it->get<std::string>();
        // The "#" keeps keys made from an id apart from avatar addresses.
        key = avatar.empty() ? "#" + id_text : avatar;
        current = s.tray_avatar && s.tray_avatar_key == *key;
    });
    if (!key || current)
        return;
    std::optional<RgbaImage> picture;
    if (!avatar.empty())
        if (auto bytes = service::fetch_bytes(avatar_address(avatar, api_base), kAvatarMaxBytes))
            picture = avatar_square(*bytes);
    // A failed download or decode ends here too, and the disc is stored under the avatar's key, so
    // it is not fetched again while that key stays.
    if (!picture)
        picture = colour_disc_square(id_text);
    apply_round_mask(*picture);
    account.with_state([&](AccountState& s) {
        s.tray_avatar = std::move(*picture);
        s.tray_avatar_key = *key;
    });
    if (account.hooks().rebuild_tray)
        account.hooks().rebuild_tray();
}

} // namespace

void update_tray_avatar(Account& account, const std::string& api_base) {
    // One picture is made at a time: overlapping changes each fetched and decoded the same picture. A change
    // that comes while one is made is looked at again by the task making it, once that one is stored.
    static std::mutex mutex;
    static bool running = false, again = false;
    {
        std::lock_guard lock(mutex);
        if (running) {
            again = true;
            return;
        }
        running = true;
    }
    for (;;) {
        try {
            make_tray_avatar(account, api_base);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "account: the tray picture was not made: %s\n", e.what());
        }
        // Testing again and clearing running under one lock leaves no gap in which a caller could
        // set again after the last look at it.
        std::lock_guard lock(mutex);
        if (!again) {
            running = false;
            return;
        }
        again = false;
    }
}

} // namespace kr::account
