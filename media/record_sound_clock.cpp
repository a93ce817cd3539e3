#include "record_sound_clock.h"

#include <algorithm>
#include <cmath>

namespace cvm::rec {

namespace {
// A stream's first latency figures can be far off, and steady while they are (hundreds of ms while the server
// settles the source's buffering). For its first kYoungSeconds the stream follows them, by the middle of the
// last kFollowSeconds of figures against the arrival line; then the last second of them places it for good.
constexpr double kYoungSeconds = 10.0;
constexpr double kFollowSeconds = 0.25;
constexpr double kAnchorSeconds = 1.0;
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

SoundClock::SoundClock(int rate) : ns_per_sample_(1e9 / rate), rate_(rate) {}

void SoundClock::reset() {
    started_ = false;
    count_ = 0;
    bucket_ = -1;
    lows_.clear();
    anchors_.clear();
    recent_.clear();
    placed_ = false;
    slope_ = intercept_ = offset_ = 0;
    late_ = 0;
}

double SoundClock::ppm() const {
    // A card running fast delivers its samples sooner than their nominal time: a falling line.
    return -slope_ / ns_per_sample_ * 1e6;
}

// The offset between the arrival line and the anchoring heard times, at their own counts.
double SoundClock::place() const {
    std::vector<double> d;
    d.reserve(anchors_.size());
    for (const Point& a : anchors_)
        d.push_back(line(a.x) - a.y);
    return d.empty() ? 0 : median(d);
}

void SoundClock::refit() {
    std::vector<std::pair<double, double>> points;
    points.reserve(lows_.size() + 1);
    for (const Point& p : lows_)
        points.emplace_back(p.x, p.y);
    if (bucket_ >= 0)
        points.emplace_back(bucket_low_.x, bucket_low_.y);
    double span = points.empty() ? 0 : points.back().first - points.front().first;
    double slope = 0, intercept = 0;
    if (span >= kFitSeconds * double(rate_) && fit(points, slope, intercept)) {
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
        double cap = kMaxRate * ns_per_sample_;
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
    slope_ = slope;
    intercept_ = intercept + lowest;
    if (placed_)
        offset_ = place();
}

std::int64_t SoundClock::stamp(std::int64_t frames, std::int64_t read_ns, std::int64_t latency_ns) {
    if (!started_) {
        started_ = true;
        origin_ = read_ns;
        count_ = 0;
    }
    const double x0 = double(count_), x1 = double(count_ + frames);
    const double heard = double(read_ns - latency_ns - origin_) - x0 * ns_per_sample_;
    const double arrived = double(read_ns - origin_) - x1 * ns_per_sample_;

    // The arrival envelope, one low per second of samples.
    std::int64_t bucket = (count_ + frames) / rate_;
    if (bucket != bucket_) {
        if (bucket_ >= 0) {
            lows_.push_back(bucket_low_);
            if (lows_.size() > kLows) {
                std::deque<Point> kept;
                for (std::size_t i = 0; i < lows_.size(); i += 2)
                    kept.push_back(lows_[i]);
                if (kept.back().x != lows_.back().x)
                    kept.push_back(lows_.back());
                lows_.swap(kept);
            }
        }
        bucket_ = bucket;
        bucket_low_ = {x1, arrived};
        refit();
    } else if (arrived < bucket_low_.y) {
        bucket_low_ = {x1, arrived};
        if (lows_.empty())
            refit();
    }
    if (!placed_) {
        recent_.push_back({x0, heard});
        while (recent_.size() > 2 && recent_.front().x < x0 - kAnchorSeconds * double(rate_))
            recent_.pop_front();
        if (x0 >= kYoungSeconds * double(rate_)) {
            placed_ = true;
            anchors_.assign(recent_.begin(), recent_.end());
            recent_.clear();
            offset_ = place();
        } else {
            std::vector<double> d;
            for (auto it = recent_.rbegin(); it != recent_.rend() && it->x >= x0 - kFollowSeconds * double(rate_);
                 ++it)
                d.push_back(line(it->x) - it->y);
            offset_ = median(d);
        }
    }
    double at = line(x0) - offset_; // relative to the nominal count
    if (arrived - line(x1) > kLateNs) {
        if (++late_ >= kLatePackets) {
            reset();
            ++replaced_;
            return stamp(frames, read_ns, latency_ns);
        }
    } else {
        late_ = 0;
    }
    count_ += frames;
    return origin_ + std::int64_t(std::llround(x0 * ns_per_sample_ + at));
}

} // namespace cvm::rec
