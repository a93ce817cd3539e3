#pragma once
// Stamps a sound stream's packets on CLOCK_MONOTONIC from its sample count.
//
// Latency-corrected read times ("read at t, the server says the first sample was heard `latency` before") are
// right on average but can slide against the count by tens of parts per million, and each one carries the
// noise of the moment. Here they only place the stream: for its first ten seconds the stream moves with them
// when they move far (its first figures can be hundreds of ms off, and steady, while the server settles its
// buffering) and holds while they wander, then the middle of their last four seconds fixes where sample 0
// was heard. From then on a sample's time comes from its count, at a rate taken from a straight line fitted
// to the packets' arrival times (the lowest arrival of each second of sound, so packets held up by
// scheduling do not lift it; thinned out past ten minutes). So the stamps follow the sound card's real clock
// against the monotonic one, without sliding with the latency figures and without steps. A stream whose
// packets keep arriving far later than the line puts them (samples lost by the server) is placed again.
#include <cstdint>
#include <deque>
#include <vector>

namespace cvm::rec {

class SoundClock {
public:
    explicit SoundClock(int rate);

    // `frames` samples read at `read_ns`, the first of them heard `latency_ns` before that by the server's
    // account. Gives where the first sample was heard. Call it for every packet, holes included, in order.
    std::int64_t stamp(std::int64_t frames, std::int64_t read_ns, std::int64_t latency_ns);

    // Samples stamped so far (since the last placing again).
    std::int64_t count() const { return m_count; }
    // Over a stream's first 0.1 s: its very first figure can be several ms off the next ones, so the caller
    // holds those packets and stamps them with at() once this turns false.
    bool settling() const;
    // The stamp of the sample at `count` under the present placing.
    std::int64_t at(std::int64_t count) const;

    // The fitted rate against the nominal one, in parts per million (positive: the card runs fast).
    double ppm() const;
    // Times the stream was placed again after its first anchoring.
    int replaced() const { return m_replaced; }

private:
    struct Point {
        double x, y;
    };
    void reset();
    void refit();
    double line(double x) const { return m_intercept + m_slope * x; }
    double place() const;

    double m_ns_per_sample;
    std::int64_t m_rate;
    bool m_started = false;
    std::int64_t m_origin = 0; // the first read time; y values are relative to it
    std::int64_t m_count = 0;  // samples before the next packet
    // Arrival envelope: the lowest (read time - nominal time of the packet's end) per second of samples.
    std::int64_t m_bucket = -1;
    Point m_bucket_low{0, 0};
    std::deque<Point> m_lows;
    double m_slope = 0, m_intercept = 0; // ns per sample beyond nominal, and ns
    // The heard times (read - latency, relative to the nominal count) of the second that placed the stream,
    // and the offset between them and the arrival line; while the stream is young, the latest figures'.
    bool m_placed = false;
    std::vector<Point> m_anchors;
    std::deque<Point> m_recent;
    double m_offset = 0;
    double m_free_until; // the count up to which the placement follows the figures freely
    int m_late = 0; // packets in a row arriving far later than the line puts them
    int m_replaced = 0;
};

} // namespace cvm::rec
