#include "update/http.h"
#include "support/http_server.h"

#include <gtest/gtest.h>

namespace kr::update {
namespace {

using namespace std::chrono_literals;

// A server sending a byte every 0.4 s never stalls, so a stall limit alone kept the download (and the
// "downloading" phase that refuses checks) going for ever.
TEST(HttpGet, APackageDrippingInSlowerThanTheMinimumRateFails) {
    testing::TestHttpServer server;
    // 200 bytes at 0.4 s: the old rule waited 80 s and then succeeded.
    server.drip("/p.tar.gz", std::vector<std::uint8_t>(200, 'x'), 400);
    FetchOptions options{2s, TimeLimit::Stall, 1 << 20, "test"};
    auto body = http_get(server.url("/p.tar.gz"), options);
    ASSERT_FALSE(body) << "the dripping download was accepted";
    EXPECT_NE(body.error().find("failed"), std::string::npos) << body.error();
}

TEST(HttpGet, APackageArrivingFasterThanTheMinimumRateIsWhole) {
    testing::TestHttpServer server;
    server.serve("/p.tar.gz", std::vector<std::uint8_t>(3 << 20, 'y'));
    FetchOptions options{30s, TimeLimit::Stall, 8 << 20, "test"};
    auto body = http_get(server.url("/p.tar.gz"), options);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), std::size_t{3} << 20);
}

} // namespace
} // namespace kr::update
