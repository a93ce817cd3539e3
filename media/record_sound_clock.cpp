#include "record_sound_clock.h"

#include <algorithm>
#include <cmath>

namespace cvm::rec {

namespace {
// A stream's first latency figures can be far off, and steady while they are (hundreds of ms while the server
// settles the source's buffering). For its first kYoungSeconds the stream is placed by them: by the middle of
// the last kFollowSeconds of figures against the arrival line; then the middle of the last kAnchorSeconds of
// them places it for good. On a loaded machine a monitor's figures can jump by tens of ms for a second or two
// while its samples arrive on time: the last second alone then placed the stream that far off for the whole
// recording. Four seconds outvote such a swing and still leave out settling that ends by the sixth second.
constexpr double kYoungSeconds = 10.0;
constexpr double kFollowSeconds = 0.25;
constexpr double kAnchorSeconds = 4.0;
// Meanwhile the figures also wander by several ms a second (a monitor source's most of all) while the samples
// arrive on time. Following that would stretch the sound by thousands of ppm, so the placement holds and
// moves only when the figures leave it by more than kStepNs, as they do while settling; it then follows them
// freely for kFreeSeconds, as it does over the stream's first kFollowSeconds. The anchoring figures fix
// the placement only when they too are that far from it.
constexpr double kStepNs = 10e6;
constexpr double kFreeSeconds = 1.0;
// Enough packets for the middle of their figures to leave out the first one.
constexpr double kSettleSeconds = 0.1;
// The rate is taken as nominal until the arrival line spans this much.
constexpr double kFitSeconds = 2.0;
// Lows kept for the fit: one a second for ten minutes, then every other one of the older ones is let go, so
// the line still reaches back to the anchoring second.
constexpr std::size_t kLows = 600;
// Sound cards stay well within this of their nominal rate; a fit beyond it is noise.
constexpr double kMaxRate = 2e-3;
// Packets arriving this much later than the line puts them, this many in a row (half a second of sound):
// samples were lost, and the count no longer matches the stream, so it is placed again. A reader held up for
// less than that catches up with the line, however late its first packets were.
constexpr double kLateNs = 50e6;
constexpr int kLatePackets = 25;

double median(std::vector<double>& v) {
    auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Least squares over `points`; false when they cannot give a slope.
bool fit(const std::vector<std::pair<double, double>>& points, double& slope, double& intercept) {
    double n = double(points.size());
    if (points.size() < 2)
        return false;
    double mx = 0, my = 0;
    for (auto [x, y] : points) {
        mx += x;
        my += y;
    }
    mx /= n;
    my /= n;
    double sxx = 0, sxy = 0;
    for (auto [x, y] : points) {
        sxx += (x - mx) * (x - mx);
        sxy += (x - mx) * (y - my);
    }
    if (sxx <= 0)
        return false;
    slope = sxy / sxx;
    intercept = my - slope * mx;
    return true;
}
} // namespace

SoundClock::SoundClock(int rate)
    : m_ns_per_sample(1e9 / rate), m_rate(rate), m_free_until(kFollowSeconds * double(rate)) {}

void SoundClock::reset() {
    m_started = false;
    m_count = 0;
    m_bucket = -1;
    m_lows.clear();
    m_anchors.clear();
    m_recent.clear();
    m_placed = false;
    m_free_until = kFollowSeconds * double(m_rate);
    m_slope = m_intercept = m_offset = 0;
    m_late = 0;
}

bool SoundClock::settling() const {
    return !m_placed && double(m_count) < kSettleSeconds * double(m_rate);
}

std::int64_t SoundClock::at(std::int64_t count) const {
    const double x = double(count);
    return m_origin + std::int64_t(std::llround(x * m_ns_per_sample + line(x) - m_offset));
}

double SoundClock::ppm() const {
    // A card running fast delivers its samples sooner than their nominal time: a falling line.
    return -m_slope / m_ns_per_sample * 1e6;
}

// The offset between the arrival line and the anchoring heard times, at their own counts.
double SoundClock::place() const {
    std::vector<double> d;
    d.reserve(m_anchors.size());
    for (const Point& a : m_anchors)
        d.push_back(line(a.x) - a.y);
    return d.empty() ? 0 : median(d);
}

void SoundClock::refit() {
    std::vector<std::pair<double, double>> points;
    points.reserve(m_lows.size() + 1);
    for (const Point& p : m_lows)
        points.emplace_back(p.x, p.y);
    if (m_bucket >= 0)
        points.emplace_back(m_bucket_low.x, m_bucket_low.y);
    double span = points.empty() ? 0 : points.back().first - points.front().first;
    double slope = 0, intercept = 0;
    if (span >= kFitSeconds * double(m_rate) && fit(points, slope, intercept)) {
        // Again over the lower half: seconds whose every packet came late lie above the line.
        std::vector<double> above;
        for (auto [x, y] : points)
            above.push_back(y - (intercept + slope * x));
        double mid = median(above);
        std::vector<std::pair<double, double>> low;
        for (auto [x, y] : points)
            if (y - (intercept + slope * x) <= mid)
                low.emplace_back(x, y);
        if (low.size() >= 3)
            fit(low, slope, intercept);
        double cap = kMaxRate * m_ns_per_sample;
        slope = std::clamp(slope, -cap, cap);
    } else {
        // Nominal rate through the lowest arrival so far.
        slope = 0;
        intercept = points.front().second;
        for (auto [x, y] : points)
            intercept = std::min(intercept, y);
    }
    // The line through the lows at the fitted slope: least squares places it through their middle, the
    // envelope wants it through their bottom.
    double lowest = 0;
    bool any = false;
    for (auto [x, y] : points) {
        double r = y - (intercept + slope * x);
        if (!any || r < lowest)
            lowest = r;
        any = true;
    }
    m_slope = slope;
    m_intercept = intercept + lowest;
    if (m_placed)
        m_offset = place();
}

std::int64_t SoundClock::stamp(std::int64_t frames, std::int64_t read_ns, std::int64_t latency_ns) {
    if (!m_started) {
        m_started = true;
        m_origin = read_ns;
        m_count = 0;
    }
    const double x0 = double(m_count), x1 = double(m_count + frames);
    const double heard = double(read_ns - latency_ns - m_origin) - x0 * m_ns_per_sample;
    const double arrived = double(read_ns - m_origin) - x1 * m_ns_per_sample;

    // The arrival envelope, one low per second of samples.
    std::int64_t bucket = (m_count + frames) / m_rate;
    if (bucket != m_bucket) {
        if (m_bucket >= 0) {
            m_lows.push_back(m_bucket_low);
            if (m_lows.size() > kLows) {
                std::deque<Point> kept;
                for (std::size_t i = 0; i < m_lows.size(); i += 2)
                    kept.push_back(m_lows[i]);
                if (kept.back().x != m_lows.back().x)
                    kept.push_back(m_lows.back());
                m_lows.swap(kept);
            }
        }
        m_bucket = bucket;
        m_bucket_low = {x1, arrived};
        refit();
    } else if (arrived < m_bucket_low.y) {
        m_bucket_low = {x1, arrived};
        if (m_lows.empty())
            refit();
    }
    if (!m_placed) {
        m_recent.push_back({x0, heard});
        while (m_recent.size() > 2 && m_recent.front().x < x0 - kAnchorSeconds * double(m_rate))
            m_recent.pop_front();
        if (x0 >= kYoungSeconds * double(m_rate)) {
            m_placed = true;
            m_anchors.assign(m_recent.begin(), m_recent.end());
            m_recent.clear();
            // Close to the figures: the stamps go on from where they are.
            if (std::fabs(place() - m_offset) <= kStepNs)
                m_anchors.assign(1, Point{x0, line(x0) - m_offset});
            m_offset = place();
        } else {
            std::vector<double> d;
            for (auto it = m_recent.rbegin(); it != m_recent.rend() && it->x >= x0 - kFollowSeconds * double(m_rate);
                 ++it)
                d.push_back(line(it->x) - it->y);
            double figures = median(d);
            // Measured from a placement, not from the first packet's start at nothing.
            if (x0 >= m_free_until && std::fabs(figures - m_offset) > kStepNs)
                m_free_until = x0 + kFreeSeconds * double(m_rate);
            if (x0 < m_free_until)
                m_offset = figures;
        }
    }
    if (arrived - line(x1) > kLateNs) {
        if (++m_late >= kLatePackets) {
            reset();
            ++m_replaced;
            return stamp(frames, read_ns, latency_ns);
        }
    } else {
        m_late = 0;
    }
    const std::int64_t first = m_count;
    m_count += frames;
    return at(first);
}

} // namespace cvm::rec
