// The tray's account picture: the colour disc, the scaled and cut avatar, the round mask and the cache by
// key.
#include "account/test_store.h"
#include "account/tray_avatar.h"

#include "support/service_stub.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kr::account {
namespace {

using test_support::HttpReply;
using test_support::ServiceStub;

// Reads one pixel as R, G, B, A. The coordinates are not checked against the size, so callers stay
// inside the picture.
std::array<std::uint8_t, 4> pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// A PNG of w x h whose colour comes from the column.
std::string png(int w, int h, const std::function<std::array<guchar, 3>(int x)>& colour) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto c = colour(x);
            // Rows are found through the stride, since GdkPixbuf may pad them; without alpha a
            // pixel takes 3 bytes.
            std::copy(c.begin(), c.end(), px + y * stride + x * 3);
        }
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
    // The bytes are copied by length, because PNG data holds zero bytes, and the GLib buffer is
    // then freed here.
    std::string out(buf, size);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

TEST(TrayAvatar, DiscColourComesFromTheMemberIdHash) {
    struct Row {
        Json member;
        std::string id_text;
        std::uint32_t hash;
        int index;
    };
    // The first row pins a known hash: 839689206 % 10 is 6. The second shows that a string id
    // keeps its JSON quotes. A member without an id and a null member both end at the empty text
    // and index 1.
    const Row rows[] = {
        {Json{{"id", 7}}, "7", 839689206u, 6},
        {Json{{"id", "7"}}, "\"7\"", fnv1a_code_points("\"7\""), int(fnv1a_code_points("\"7\"") % 10)},
        {Json{{"nickname", "x"}}, "", 2166136261u, 1},
        {Json(nullptr), "", 2166136261u, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.member.dump());
        EXPECT_EQ(member_id_text(row.member), row.id_text);
        EXPECT_EQ(fnv1a_code_points(row.id_text), row.hash);
        EXPECT_EQ(disc_colour_index(row.id_text), row.index);
    }
    auto disc = colour_disc_square("7");
    // Index 6 is the colour 0x1098AD, which also proves the byte order red, green, blue. The other
    // tests recognise the disc of id 7 by these values.
    EXPECT_EQ(pixel(disc, 18, 18), (std::array<std::uint8_t, 4>{0x10, 0x98, 0xAD, 255}));
}

TEST(TrayAvatar, RelativeAddressesWithOrWithoutSlashesMeetTheSamePlace) {
    // One, three or no leading slashes must give the same address, while absolute http and https
    // addresses ignore the base.
    const std::pair<const char*, const char*> rows[] = {
        {"a/b.png", "https://api.test/a/b.png"},
        {"/a/b.png", "https://api.test/a/b.png"},
        {"///a/b.png", "https://api.test/a/b.png"},
        {"https://cdn.test/x.png", "https://cdn.test/x.png"},
        {"http://127.0.0.1:9/x.png", "http://127.0.0.1:9/x.png"},
    };
    for (auto [avatar, url] : rows)
        EXPECT_EQ(avatar_address(avatar, "https://api.test"), url) << avatar;
}

TEST(TrayAvatar, WideAvatarIsScaledToHeightAndCutFromItsMiddle) {
    // 100 x 50: red | green | blue in quarters, halves, quarters. Scaled to 72 x 36, columns 18 to 53 are the
    // green middle; a crop from the left edge would show red.
    auto bytes = png(100, 50, [](int x) -> std::array<guchar, 3> {
        if (x < 25)
            return {255, 0, 0};
        if (x < 75)
            return {0, 255, 0};
        return {0, 0, 255};
    });
    auto square = avatar_square(bytes);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->width, 36u);
    EXPECT_EQ(square->height, 36u);
    // 36 * 36 * 4 bytes. This one is an ASSERT because the pixel reads below index into the
    // buffer.
    ASSERT_EQ(square->pixels.size(), 5184u);
    // The three columns at either side are left out of the strict limits, since scaling may blend
    // the neighbouring colour into them.
    for (std::uint32_t x = 3; x < 33; ++x) {
        auto p = pixel(*square, x, 18);
        EXPECT_GT(p[1], 200) << "column " << x;
        EXPECT_LT(p[0], 40) << "column " << x;
        EXPECT_LT(p[2], 40) << "column " << x;
    }
    // The cut's edges lie just inside the borders: one column further either way would be red or blue.
    for (std::uint32_t x : {0u, 35u}) {
        auto p = pixel(*square, x, 18);
        EXPECT_GT(p[1], p[0]) << "column " << x;
        EXPECT_GT(p[1], p[2]) << "column " << x;
    }
}

TEST(TrayAvatar, MaskClearsCornersAndKeepsTheCentre) {
    auto bytes = png(40, 40, [](int) -> std::array<guchar, 3> { return {10, 20, 30}; });
    // Both sources of a picture go through the same mask: the generated disc and a decoded avatar
    // without an alpha channel of its own.
    std::vector<RgbaImage> pictures{colour_disc_square("7"), *avatar_square(bytes)};
    for (auto& pic : pictures) {
        apply_round_mask(pic);
        // A corner's pixel centre is about 24.7 from the middle, well beyond 18.5, so its coverage
        // clamps to 0.
        for (auto [x, y] : {std::pair{0u, 0u}, {35u, 0u}, {0u, 35u}, {35u, 35u}})
            EXPECT_EQ(pixel(pic, x, y)[3], 0);
        EXPECT_EQ(pixel(pic, 18, 18)[3], 255);
        EXPECT_EQ(pixel(pic, 17, 17)[3], 255);
        EXPECT_EQ(pixel(pic, 1, 18)[3], 255); // 16.5 from the centre: fully covered
        EXPECT_EQ(pixel(pic, 0, 18)[3], 253); // 17.507 from the centre: 0.993 covered
    }
}

// The refusals cover undecodable bytes, a decoded width one above the limit and a body one byte
// above the cap. Each must give an empty result, which make_tray_avatar answers with the disc.
TEST(TrayAvatar, OutsizedOrUndecodablePicturesAreRefused) {
    const std::pair<const char*, std::string> rows[] = {
        {"not a picture", std::string("hello, not a picture")},
        {"empty", std::string()},
        {"too wide when decoded", png(4097, 2,
                                      [](int) -> std::array<guchar, 3> {
                                          return {1, 2, 3};
                                      })},
        {"body over 5 MB", std::string(kAvatarMaxBytes + 1, '\x89')},
    };
    for (const auto& [name, bytes] : rows)
        EXPECT_FALSE(avatar_square(bytes)) << name;
    // The limit itself is still accepted: 4096 columns pass where 4097 fail, even with a single
    // row to scale.
    EXPECT_TRUE(avatar_square(png(4096, 1, [](int) -> std::array<guchar, 3> { return {1, 2, 3}; })));
}

HttpReply reply(int status, std::string body, std::string type) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
}

// An account wired to a local stub service and an in-memory store. The hooks capture this, so a
// Rig has to stay where it was built and outlive calls that use its account.
struct Rig {
    ServiceStub stub;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<Account> account;
    // Atomic because the hook runs on whichever thread makes the picture, and one test calls
    // update_tray_avatar from several.
    std::atomic<int> rebuilds{0};
    Rig() {
        AccountHooks hooks;
        hooks.rebuild_tray = [this] { ++rebuilds; };
        hooks.url = [this](std::string_view path) { return stub.api_url(std::string(path)); };
        account = std::make_shared<Account>(store, hooks);
    }
    // Writes the member straight into the state without going through the store; the tests then
    // call update_tray_avatar themselves.
    void sign_in(Json member) {
        account->with_state([&](AccountState& s) {
            s.secret = Secret{"tok", std::nullopt, std::move(member)};
        });
    }
    std::string key() {
        // "(none)" tells a missing picture apart from a picture stored under some key.
        return account->with_state(
            [](AccountState& s) { return s.tray_avatar ? s.tray_avatar_key : "(none)"; });
    }
    std::optional<RgbaImage> picture() {
        return account->with_state([](AccountState& s) { return s.tray_avatar; });
    }
};

// Each row makes a picture for a fresh account, then asks three more times. The 404 and the
// oversized body end in the disc but keep the avatar's address as key, so failures are cached just
// like a good picture.
TEST(TrayAvatar, PictureIsMadeOncePerKey) {
    struct Row {
        const char* name;
        std::string avatar; // "" for none
        HttpReply reply;
        std::string key;
        bool disc;
    };
    auto red = png(50, 50, [](int) -> std::array<guchar, 3> { return {200, 0, 0}; });
    const Row rows[] = {
        {"no avatar", "", {}, "#7", true},
        {"404", "/files/gone.png", reply(404, "<html></html>", "text/html"), "/files/gone.png", true},
        {"body over the cap", "/files/big.png",
         reply(200, std::string(kAvatarMaxBytes + 10, 'x'), "image/png"), "/files/big.png", true},
        {"picture", "files/red.png", reply(200, red, "image/png"), "files/red.png", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        Json member{{"id", 7}};
        if (!row.avatar.empty()) {
            member["avatar"] = row.avatar;
            std::string path = row.avatar;
            while (path.starts_with('/'))
                path.erase(0, 1);
            // The stub takes paths below its files folder, so the five letters of "files" are cut:
            // "files/red.png" becomes "/red.png".
            rig.stub.put_file(path.substr(5), row.reply);
        }
        rig.sign_in(member);
        update_tray_avatar(*rig.account, rig.stub.api_base());
        EXPECT_EQ(rig.key(), row.key);
        EXPECT_EQ(rig.rebuilds, 1);
        auto pic = rig.picture();
        ASSERT_TRUE(pic);
        auto centre = pixel(*pic, 18, 18);
        if (row.disc)
            EXPECT_EQ(centre, (std::array<std::uint8_t, 4>{0x10, 0x98, 0xAD, 255}));
        else
            EXPECT_EQ(centre, (std::array<std::uint8_t, 4>{200, 0, 0, 255}));
        const auto requests = rig.stub.requests().size();
        // Without an avatar nothing is requested at all; a failed download counts as its one
        // request.
        EXPECT_EQ(requests, row.avatar.empty() ? 0u : 1u);
        // The same member again: no download, no rebuild.
        for (int i = 0; i < 3; ++i)
            update_tray_avatar(*rig.account, rig.stub.api_base());
        EXPECT_EQ(rig.stub.requests().size(), requests);
        EXPECT_EQ(rig.rebuilds, 1);
    }
}

// A picture cut short was decoded with made-up rows and shown blank; it is no picture, so the disc shows.
TEST(TrayAvatar, ATruncatedPictureGivesTheDisc) {
    auto red = png(60, 60, [](int) -> std::array<guchar, 3> { return {200, 0, 0}; });
    // Keeps the first two thirds of the PNG, so the start of the file is intact and the loss shows
    // only when the decoder runs out of data.
    red.resize(red.size() * 2 / 3);
    Rig rig;
    rig.stub.put_file("/cut.png", reply(200, red, "image/png"));
    rig.sign_in(Json{{"id", 7}, {"avatar", "/files/cut.png"}});
    update_tray_avatar(*rig.account, rig.stub.api_base());
    auto pic = rig.picture();
    ASSERT_TRUE(pic);
    EXPECT_EQ(pixel(*pic, 18, 18), (std::array<std::uint8_t, 4>{0x10, 0x98, 0xAD, 255}));
}

// Every "account:changed" starts a task; those that came while a picture was fetched each fetched it again.
TEST(TrayAvatar, OnlyOnePictureFetchRunsAtATime) {
    Rig rig;
    auto slow = reply(200, png(50, 50, [](int) -> std::array<guchar, 3> { return {200, 0, 0}; }), "image/png");
    slow.delay_ms = 1500; // keeps the first fetch open while the others start
    rig.stub.put_file("/slow.png", slow);
    rig.sign_in(Json{{"id", 7}, {"avatar", "/files/slow.png"}});
    std::thread first([&] { update_tray_avatar(*rig.account, rig.stub.api_base()); });
    // Waits up to 60 seconds (6000 times 10 ms) for the request to reach the stub. Only then is
    // the first thread known to be inside its fetch, with the running flag set.
    for (int i = 0; i < 6000 && rig.stub.requests_to("/files/slow.png").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rig.stub.requests_to("/files/slow.png").size(), 1u);
    std::vector<std::thread> more;
    // These calls find a picture in the making, ask for another look and return at once without
    // waiting for it.
    for (int i = 0; i < 3; ++i)
        more.emplace_back([&] { update_tray_avatar(*rig.account, rig.stub.api_base()); });
    for (auto& t : more)
        t.join();
    // The picture is certain to be stored only once the first thread ends. Its extra pass finds
    // the key current, so there is still one request and one rebuild.
    first.join();
    EXPECT_EQ(rig.stub.requests_to("/files/slow.png").size(), 1u);
    EXPECT_EQ(rig.key(), "/files/slow.png");
    EXPECT_EQ(rig.rebuilds, 1);
}

// Without a secret there is no key, so the function returns before storing a picture or calling
// the rebuild hook.
TEST(TrayAvatar, SignedOutMakesNothing) {
    Rig rig;
    update_tray_avatar(*rig.account, rig.stub.api_base());
    EXPECT_FALSE(rig.picture());
    EXPECT_EQ(rig.rebuilds, 0);
}

} // namespace
} // namespace kr::account
