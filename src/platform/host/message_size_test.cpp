// The bound on a page message's JSON size, on values made in a JavaScript context as a page would send them.
#include "platform/host/message_size.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Drops the one reference each JSC call hands over; unique_ptr skips it for a null pointer.
struct Unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

TEST(MessageSize, HugeOrCyclicMessagesAreFoundOverWithoutConvertingThem) {
    // Shared by the rows, so the walk function that message_over stores on the context in its
    // first call serves the later ones.
    std::unique_ptr<JSCContext, Unref> js(jsc_context_new());
    // This is 33,554,432 bytes. The row just under it has 33,554,368 characters, to which the walk
    // adds 2 for the object, 5 for the key and 2 for the string's quotes: 33,554,377, still 55
    // short.
    constexpr std::size_t kMax = std::size_t{32} << 20;
    const struct {
        const char* name;
        const char* make;
        bool over;
    } rows[] = {
        {"a small command", "({cmd: 'platform_info', args: {a: [1, 2, 'x']}, load: 3})", false},
        {"a string just under the cap", "({s: 'x'.repeat((32 << 20) - 64)})", false},
        {"one string of 300 MB", "({cmd: 'x', args: {pad: 'x'.repeat(300 << 20)}})", true},
        {"40 million numbers", "({args: new Array(40e6).fill(0)})", true},
        {"a million keys of 40 bytes", "(() => { const o = {}; for (let i = 0; i < 1e6; i++) o['k'.repeat(32) + i] = i; return o; })()", true},
        {"a typed array of 64 MB", "({body: new Uint8Array(64 << 20)})", true},
        {"an object holding itself", "(() => { const o = {a: 1}; o.self = o; return o; })()", true},
        {"an array holding itself", "(() => { const a = [1]; a.push(a); return a; })()", true},
        {"null", "null", false},
    };
    for (const auto& r : rows) {
        std::unique_ptr<JSCValue, Unref> v(jsc_context_evaluate(js.get(), r.make, -1));
        ASSERT_TRUE(v) << r.name;
        EXPECT_EQ(kr::message_over(v.get(), kMax), r.over) << r.name;
    }
}

} // namespace
