/*
 * Pins down which addresses the updater accepts, feeding literal texts to the single-address test,
 * the list check and the parser. No server is involved: the tests compare answers and errors only.
 * The two refusal texts are spelled out instead of taken from the header's constants, so a changed
 * wording fails here.
 */
#include "update/endpoint.h"

#include <gtest/gtest.h>

namespace kr::update {
namespace {

// Plain HTTP would let anyone on the path swap manifests; only the loopback test server may use it.
TEST(AddressAllowed, HttpsEverywhereHttpOnlyOn127001) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://desktop.velmor.example/public/common/desktop/latest.json", true},
        {"HTTPS://desktop.velmor.example/latest.json", true},
        {"https://127.0.0.1:8443/latest.json", true},
        {"http://127.0.0.1:8080/latest.json", true},
        {"http://127.0.0.1/latest.json", true},
        {"http://localhost:8080/latest.json", false},
        {"http://127.0.0.2/latest.json", false},
        {"http://[::1]:8080/latest.json", false},
        {"http://desktop.velmor.example/latest.json", false},
        {"http://127.0.0.1@evil.example/latest.json", false}, // user part, not the host
        {"http://127.0.0.1.evil.example/latest.json", false},
        {"ftp://desktop.velmor.example/latest.json", false},
        {"file:///etc/passwd", false},
        {"not an address", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_allowed(c.url), c.allowed) << c.url;
}

TEST(CheckedEndpoints, EmptyAndInsecureListsAreRefusedWithTheirTexts) {
    auto empty = checked_endpoints({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "Updater does not have any endpoints set.");

    // One refused address fails the whole list, even behind a good one; it is not skipped.
    auto insecure = checked_endpoints({"https://a.example/latest.json", "http://a.example/latest.json"});
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error(), "The configured updater endpoint must use a secure protocol like `https`.");

    auto ok = checked_endpoints({"https://a.example/latest.json", "http://127.0.0.1:9/latest.json"});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 2u);
}

TEST(ParseUpdateAddress, TextThatIsNoAddressFailsWithTheParserMessage) {
    // No scheme, an empty scheme, and a space inside the host. Only a non-empty error is required,
    // because the wording belongs to libcurl.
    for (const char* text : {"not an address", "://x", "http://exa mple.com/"}) {
        auto r = parse_update_address(text);
        ASSERT_FALSE(r) << text;
        EXPECT_FALSE(r.error().empty());
    }
    auto good = parse_update_address("https://a.example/latest.json");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "https://a.example/latest.json");
}

} // namespace
} // namespace kr::update
