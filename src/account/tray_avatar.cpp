#include "account/tray_avatar.h"

#include "image/decode.h"
#include "service/api_client.h"

#include <glib.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kr::account {
namespace {

constexpr std::uint32_t kColours[10] = {0xE8590C, 0xD6336C, 0xAE3EC9, 0x7048E8, 0x4263EB,
                                        0x1C7ED6, 0x1098AD, 0x0CA678, 0x2F9E44, 0xE67700};

struct PixmanDeleter {
    void operator()(pixman_image_t* i) const { pixman_image_unref(i); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanDeleter>;

} // namespace

std::uint32_t fnv1a_code_points(std::string_view utf8) {
    std::uint32_t hash = 2166136261u;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        gunichar cp = g_utf8_get_char_validated(p, end - p);
        if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) {
            cp = static_cast<unsigned char>(*p); // not UTF-8: count the byte
            ++p;
        } else {
            p = g_utf8_next_char(p);
        }
        hash = (hash ^ cp) * 16777619u;
    }
    return hash;
}

int disc_colour_index(std::string_view id_text) {
    return id_text.empty() ? 1 : static_cast<int>(fnv1a_code_points(id_text) % 10u);
}

std::string member_id_text(const Json& member) {
    if (!member.is_object())
        return {};
    auto it = member.find("id");
    if (it == member.end())
        return {};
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

std::optional<RgbaImage> avatar_square(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kAvatarMaxBytes)
        return std::nullopt;
    const auto decoded = decode_image(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        DecodeLimits{.max_pixels = std::uint64_t{kAvatarMaxSide} * kAvatarMaxSide, .max_side = kAvatarMaxSide,
                     .more_formats = true});
    if (!decoded)
        return std::nullopt;
    const int w = static_cast<int>(decoded->width), h = static_cast<int>(decoded->height);
    const std::uint8_t* src = decoded->pixels.data();

    // Premultiplied ARGB for pixman.
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = src + (static_cast<std::size_t>(y) * w + x) * 4;
            const std::uint32_t a = p[3];
            auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            argb[static_cast<std::size_t>(y) * w + x] =
                (a << 24) | (pm(p[0]) << 16) | (pm(p[1]) << 8) | pm(p[2]);
        }

    const double scale = std::max(double(kAvatarSide) / w, double(kAvatarSide) / h);
    const int sw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int sh = std::max(1, static_cast<int>(std::lround(h * scale)));
    const int ox = sh > sw ? 0 : (sw - static_cast<int>(kAvatarSide)) / 2;
    const int oy = sh > sw ? (sh - static_cast<int>(kAvatarSide)) / 2 : 0;

    PixmanImage source(pixman_image_create_bits(PIXMAN_a8r8g8b8, w, h, argb.data(), w * 4));
    std::vector<std::uint32_t> out_argb(kAvatarSide * kAvatarSide, 0);
    PixmanImage dest(pixman_image_create_bits(PIXMAN_a8r8g8b8, kAvatarSide, kAvatarSide, out_argb.data(),
                                              kAvatarSide * 4));
    if (!source || !dest)
        return std::nullopt;
    const double fx = double(w) / sw, fy = double(h) / sh; // destination to source
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(fx), pixman_double_to_fixed(fy));
    pixman_image_set_transform(source.get(), &t);
    pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);
    // Lanczos3 as the reconstruction kernel when enlarging, as the sampling kernel when reducing.
    auto kernels = [](double f) {
        return f > 1.0 ? std::pair{PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3}
                       : std::pair{PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_IMPULSE};
    };
    auto [rx, sx] = kernels(fx);
    auto [ry, sy] = kernels(fy);
    int n_params = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n_params, pixman_double_to_fixed(std::max(fx, 1.0)), pixman_double_to_fixed(std::max(fy, 1.0)), rx,
        ry, sx, sy, 4, 4);
    if (!params)
        return std::nullopt;
    pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_params);
    free(params);
    pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, dest.get(), ox, oy, 0, 0, 0, 0,
                             kAvatarSide, kAvatarSide);

    RgbaImage out{kAvatarSide, kAvatarSide, {}};
    out.pixels.resize(kAvatarSide * kAvatarSide * 4);
    for (std::size_t i = 0; i < out_argb.size(); ++i) {
        const std::uint32_t v = out_argb[i];
        const std::uint32_t a = v >> 24;
        auto un = [a](std::uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
        out.pixels[i * 4] = static_cast<std::uint8_t>(un((v >> 16) & 0xff));
        out.pixels[i * 4 + 1] = static_cast<std::uint8_t>(un((v >> 8) & 0xff));
        out.pixels[i * 4 + 2] = static_cast<std::uint8_t>(un(v & 0xff));
        out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    return out;
}

void apply_round_mask(RgbaImage& image) {
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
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
        key = avatar.empty() ? "#" + id_text : avatar;
        current = s.tray_avatar && s.tray_avatar_key == *key;
    });
    if (!key || current)
        return;
    std::optional<RgbaImage> picture;
    if (!avatar.empty())
        if (auto bytes = service::fetch_bytes(avatar_address(avatar, api_base), kAvatarMaxBytes))
            picture = avatar_square(*bytes);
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
        std::lock_guard lock(mutex);
        if (!again) {
            running = false;
            return;
        }
        again = false;
    }
}

} // namespace kr::account
