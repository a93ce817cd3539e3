#include "stitch/match.h"

#include <algorithm>
#include <cstring>

namespace kr::stitch {

namespace {

struct Decision {
    MatchOutcome outcome = MatchOutcome::unmatched;
    std::uint32_t shift = 0;
    std::uint32_t header = 0;
    std::uint32_t footer = 0;
    std::uint32_t body_end = 0;
    bool by_hint = false;
    std::uint32_t covered = 0; // body rows at the top of the new frame that a pinned bar covers
};

const Signatures& reference(const StitchState& s) {
    return s.established ? s.prev_signatures : s.scratch.reference;
}

// Works out the columns of this attempt and the signatures of both frames over them, plus which rows are
// unchanged at the same position. False when the frame cannot be compared at all.
bool prepare(StitchState& s, ImageView next) {
    if (next.empty() || next.width != s.frame_width || next.height != s.frame_height)
        return false;
    MatchScratch& sc = s.scratch;
    s.fresh = false;
    if (s.established) {
        sc.crop_left = s.crop_left;
        sc.crop_right = s.crop_right;
        sc.strip = s.strip;
    } else {
        if (sc.layout_of != s.prev_frame.data()) {
            sc.layout.set_previous(s.prev_view());
            sc.layout_of = s.prev_frame.data();
        }
        const Layout layout = sc.layout.analyse(next);
        sc.crop_left = layout.crop_left;
        sc.crop_right = layout.crop_right;
        sc.strip = std::uint64_t{layout.crop_right - layout.crop_left} > 2ull * s.edge ? s.edge : 0;
    }
    const std::uint32_t x1 = sc.crop_right - sc.strip;
    row_signatures(next, sc.crop_left, x1, sc.next);
    if (!s.established)
        row_signatures(s.prev_view(), sc.crop_left, x1, sc.reference);
    const Signatures& prev = reference(s);
    sc.same.resize(s.frame_height);
    for (std::uint32_t r = 0; r < s.frame_height; ++r)
        sc.same[r] = rows_equal(prev[r], sc.next[r]) ? 1 : 0;
    return true;
}

// Walking up from the bottom: rows unchanged at the same position are footer; a short changed run is
// bridged when the unchanged run above it has real content (a status bar with a live clock, say).
std::uint32_t find_footer(const std::vector<std::uint8_t>& same, const Signatures& next,
                          std::uint32_t height) {
    if (height == 0 || !same[height - 1])
        return 0;
    const std::int64_t tolerance = std::max(height / 40, 24u);
    std::int64_t i = std::int64_t{height} - 1;
    while (i >= 0 && same[i])
        --i;
    std::int64_t footer = std::int64_t{height} - 1 - i;
    while (i >= 0) {
        std::int64_t j = i;
        while (j >= 0 && !same[j])
            --j;
        if (i - j > tolerance || j < 0)
            break;
        std::int64_t k = j;
        std::uint32_t flagged = 0;
        for (; k >= 0 && same[k]; --k)
            flagged += next[k].content;
        if (flagged < 6)
            break;
        footer = std::int64_t{height} - 1 - k;
        i = k;
    }
    return static_cast<std::uint32_t>(footer);
}

std::uint64_t distance(std::uint32_t shift, std::uint64_t hint) {
    return shift > hint ? shift - hint : hint - shift;
}

// Of the near-best candidates, the one closest to the expected scroll (the smaller on a tie). Neighbouring
// shifts of one true match pass the threshold together, because a row differs little from the next, and
// over flat stretches whole ranges of shifts do. Such a run of shifts stands for one match, at its shift
// with the fewest rows missed, so the hint picks between separate matches (the periods of a table) and
// never lands on the shoulder of a match beside its peak. One exception: when exactly one near-best run
// matches every row it compares, it wins wherever the hint points. Taking a shift that misses rows over
// one that misses none repeats or drops rows in the result, and the hint is only the distance asked for,
// often a wheel click or more away from the real scroll.
std::uint32_t choose_candidate(const std::vector<MatchScratch::Candidate>& candidates, std::uint32_t best,
                               std::uint64_t hint) {
    std::uint32_t chosen = 0;
    std::uint64_t chosen_distance = ~0ull;
    std::uint32_t perfect = 0;
    std::uint32_t perfect_runs = 0;
    for (std::size_t i = 0; i < candidates.size();) {
        std::size_t peak = i;
        bool near_best = false;
        std::size_t j = i;
        for (; j < candidates.size() && candidates[j].shift == candidates[i].shift + (j - i); ++j) {
            const auto& c = candidates[j];
            const auto& p = candidates[peak];
            near_best = near_best || std::uint64_t{c.matched} * 5 >= std::uint64_t{best} * 4;
            if (c.missed < p.missed ||
                (c.missed == p.missed && distance(c.shift, hint) < distance(p.shift, hint)))
                peak = j;
        }
        const std::uint32_t shift = candidates[peak].shift;
        if (near_best && candidates[peak].missed == 0) {
            perfect = shift;
            ++perfect_runs;
        }
        if (near_best && distance(shift, hint) < chosen_distance) {
            chosen_distance = distance(shift, hint);
            chosen = shift;
        }
        i = j;
    }
    return perfect_runs == 1 ? perfect : chosen;
}

// For every shift, how many content rows that changed in place match at that shift. Only needed when no
// shift is a candidate, so it is kept out of the common path.
void score_moved_rows(StitchState& s, const Decision& d, std::uint64_t range) {
    MatchScratch& sc = s.scratch;
    const Signatures& prev = reference(s);
    sc.scores.clear();
    for (std::uint32_t l = 1; l < range; ++l) {
        const std::uint32_t end = d.body_end - l;
        std::uint32_t moved = 0, moved_matched = 0;
        for (const std::uint32_t m : sc.content_rows) {
            if (m >= end)
                break;
            if (sc.same[m])
                continue;
            ++moved;
            moved_matched += rows_equal(prev[m + l], sc.next[m]);
        }
        sc.scores.push_back({l, moved_matched, moved});
    }
}

// The signature of the row half way between two rows: what a page shows when it moves its content by half
// a pixel (a bar that pins with a fractional height, say). Bucket means are linear in the pixels, so the
// mean of two neighbouring rows' buckets stands for the row drawn between them.
bool equal_to_between(const RowSignature& a, const RowSignature& b, const RowSignature& n) {
    RowSignature mid = a;
#if defined(__SSE2__)
    for (int i = 0; i < 64; i += 16)
        _mm_store_si128(reinterpret_cast<__m128i*>(mid.buckets + i),
                        _mm_avg_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(a.buckets + i)),
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(b.buckets + i))));
#else
    for (int i = 0; i < 64; ++i)
        mid.buckets[i] = static_cast<std::uint8_t>((a.buckets[i] + b.buckets[i] + 1) / 2);
#endif
    return rows_equal(mid, n);
}

// Shifts of a whole row and a half: N row m against the rows m + l and m + l + 1 of P. Returns the whole
// shift to use (the nearer of l and l + 1 to the hint, l + 1 without one) or 0 when none fits.
std::uint32_t half_row_shift(const StitchState& s, std::uint32_t body_end, std::uint64_t range,
                             std::uint32_t min_compared, std::uint64_t hint) {
    const MatchScratch& sc = s.scratch;
    const Signatures& prev = s.established ? s.prev_signatures : sc.reference;
    const std::vector<std::uint32_t>& rows = sc.content_rows;
    std::uint32_t best_shift = 0, best_matched = 0;
    std::uint64_t best_distance = ~0ull;
    std::size_t compared = rows.size();
    for (std::uint32_t l = 1; l + 1 < range; ++l) {
        const std::uint32_t end = body_end - l - 1;
        while (compared > 0 && rows[compared - 1] >= end)
            --compared;
        if (compared < min_compared)
            continue;
        const std::size_t allowed = compared - (compared * 23 + 24) / 25;
        std::size_t missed = 0;
        for (std::size_t i = 0; i < compared; ++i)
            if (!equal_to_between(prev[rows[i] + l], prev[rows[i] + l + 1], sc.next[rows[i]]) && ++missed > allowed)
                break;
        if (missed > allowed)
            continue;
        const auto matched = static_cast<std::uint32_t>(compared - missed);
        const std::uint32_t whole = hint == 0 || (l + 1 > hint ? l + 1 - hint : hint - l - 1) <=
                                                     (l > hint ? l - hint : hint - l)
                                        ? l + 1
                                        : l;
        const std::uint64_t dist = hint == 0 ? 0 : (whole > hint ? whole - hint : hint - whole);
        if (matched * 5ull >= best_matched * 4ull &&
            (matched * 4ull > best_matched * 5ull || dist < best_distance)) {
            best_shift = whole;
            best_matched = std::max(best_matched, matched);
            best_distance = dist;
        }
    }
    return best_shift;
}

// Rows [from, from + count) of a frame's signatures are all flat and alike: background only.
bool background_run(const Signatures& sig, std::uint32_t from, std::uint32_t count, const RowSignature& like) {
    for (std::uint32_t r = from; r < from + count; ++r)
        if (r >= sig.size() || sig[r].content || !rows_equal(sig[r], like))
            return false;
    return true;
}

Decision search(StitchState& s, std::uint64_t hint) {
    MatchScratch& sc = s.scratch;
    const Signatures& prev = reference(s);
    const Signatures& next = sc.next;
    const std::uint32_t h = s.frame_height;
    Decision d;

    std::uint32_t first_changed = h;
    for (std::uint32_t r = 0; r < h; ++r)
        if (!sc.same[r]) {
            first_changed = r;
            break;
        }
    if (first_changed == h) {
        d.outcome = MatchOutcome::unchanged;
        return d;
    }
    // The header ends after the last row with content above the first change: blank rows that did not
    // change may be scrolled page as well as toolbar.
    std::uint32_t header = 0;
    for (std::uint32_t r = first_changed; r-- > 0;)
        if (next[r].content) {
            header = r + 1;
            break;
        }
    std::uint32_t footer = s.established ? s.footer.value_or(0) : find_footer(sc.same, next, h);
    const std::uint32_t limit = static_cast<std::uint32_t>(2ull * h / 5);
    header = std::min(header, limit);
    footer = std::min(footer, limit);
    if (std::uint64_t{header} + footer >= h) {
        d.outcome = MatchOutcome::unchanged;
        return d;
    }
    const std::uint32_t body_end = h - footer;
    const std::uint32_t body = body_end - header;
    d.header = header;
    d.footer = footer;
    d.body_end = body_end;

    const std::uint32_t min_compared = body / 4 >= 3 ? std::min(body / 4, 6u) : 2;
    // A hint beyond the body searches the whole body; capping it first keeps 2 x hint from wrapping.
    const std::uint64_t capped = std::min<std::uint64_t>(hint, body);
    std::uint64_t range = hint != 0 ? std::max(2 * capped, capped + 40) : body;
    range = std::max<std::uint64_t>(std::min<std::uint64_t>(range, body - body / 10), 2);

    sc.content_rows.clear();
    for (std::uint32_t m = header; m < body_end; ++m)
        if (next[m].content)
            sc.content_rows.push_back(m);

    // Candidates: enough rows compared and at least 92 % of them equal. A shift is given up once it has
    // missed more rows than that allows, which a wrong shift through real content does within a few
    // dozen rows; a candidate is always counted in full.
    const std::vector<std::uint32_t>& rows = sc.content_rows;
    auto& candidates = sc.candidates;
    candidates.clear();
    std::uint32_t best_candidate_matches = 0;
    std::size_t compared = rows.size();
    for (std::uint32_t l = 1; l < range; ++l) {
        const std::uint32_t end = body_end - l;
        while (compared > 0 && rows[compared - 1] >= end)
            --compared;
        if (compared < min_compared)
            continue;
        const std::size_t allowed = compared - (compared * 23 + 24) / 25;
        std::size_t missed = 0;
        for (std::size_t i = 0; i < compared; ++i)
            if (!rows_equal(prev[rows[i] + l], next[rows[i]]) && ++missed > allowed)
                break;
        if (missed > allowed)
            continue;
        const auto matched = static_cast<std::uint32_t>(compared - missed);
        candidates.push_back({l, matched, static_cast<std::uint32_t>(missed)});
        best_candidate_matches = std::max(best_candidate_matches, matched);
    }
    const bool any_candidate = !candidates.empty();

    if (any_candidate) {
        d.outcome = MatchOutcome::matched;
        d.shift = choose_candidate(candidates, best_candidate_matches, hint);
        return d;
    }

    // Text drawn half a pixel off (a page that shifted its content by half a pixel) matches no whole shift.
    if (const std::uint32_t half = half_row_shift(s, body_end, range, min_compared, hint)) {
        d.outcome = MatchOutcome::matched;
        d.shift = half;
        return d;
    }

    // A nearly blank overlap cannot vote; the expected scroll stands when nothing in it contradicts it.
    if (hint != 0 && hint < body) {
        const auto step = static_cast<std::uint32_t>(hint);
        const std::uint32_t end = body_end - step;
        bool weak = header >= end;
        if (!weak) {
            std::uint32_t flagged = 0;
            bool agree = true;
            // Rows that stand where they stood (a pinned bar below the header estimate, covering the page that
            // scrolls under it) are chrome or background and say nothing against the step.
            for (std::uint32_t r = header; r < end; ++r) {
                if (sc.same[r])
                    continue;
                flagged += next[r].content;
                if (!rows_equal(prev[r + step], next[r]) && (prev[r + step].content || next[r].content))
                    agree = false;
            }
            weak = flagged < min_compared && agree;
        }
        if (weak) {
            d.outcome = MatchOutcome::matched;
            d.shift = step;
            d.by_hint = true;
            return d;
        }
    }
    // A blank stretch taller than the body: nothing overlaps. The expected scroll places the frame when the
    // last matched frame ends in background and this one starts with the same background.
    if (hint >= body && hint < 4ull * h && body > 0) {
        const std::uint32_t run = std::min(8u, std::max(body / 4, 1u));
        const RowSignature& like = prev[body_end - 1];
        // The new frame's first rows of page may lie below a pinned bar the header estimate left in the body.
        std::uint32_t top = header;
        while (top < header + body / 4 && sc.same[top] && !rows_equal(next[top], like))
            ++top;
        if (background_run(prev, body_end - run, run, like) && background_run(next, top, run, like)) {
            d.outcome = MatchOutcome::matched;
            d.shift = static_cast<std::uint32_t>(hint);
            d.by_hint = true;
            d.covered = top - header;
            return d;
        }
    }

    // Last resort: the rows that really moved decide, when one shift clearly beats all others.
    score_moved_rows(s, d, range);
    if (!sc.scores.empty()) {
        const MatchScratch::ShiftScore* best = &sc.scores.front();
        for (const auto& entry : sc.scores)
            if (entry.moved_matched >= best->moved_matched)
                best = &entry;
        std::uint32_t rival = 0;
        for (const auto& entry : sc.scores)
            if (distance(entry.shift, best->shift) >= 4)
                rival = std::max(rival, entry.moved_matched);
        const std::uint64_t count = best->moved_matched;
        if (count >= 24 && count * 5 >= std::uint64_t{best->moved} * 2 &&
            std::uint64_t{rival} * 10 <= count * 6) {
            d.outcome = MatchOutcome::matched;
            d.shift = best->shift;
            return d;
        }
    }

    // Nothing fits: unchanged when most content rows sit where they were, else unmatched.
    std::uint32_t flagged = 0, in_place = 0;
    for (std::uint32_t r = 0; r < h; ++r)
        if (next[r].content) {
            ++flagged;
            in_place += sc.same[r];
        }
    d.outcome = (2 * in_place < flagged || flagged < 8) ? MatchOutcome::unmatched : MatchOutcome::unchanged;
    return d;
}

// A scroll bar shows as strip pixels that disagree while the rows beside them agree.
bool strip_moved(const StitchState& s, const Decision& d, ImageView next) {
    const MatchScratch& sc = s.scratch;
    const Signatures& prev_sigs = reference(s);
    const ImageView prev = s.prev_view();
    const std::uint32_t x0 = sc.crop_right - sc.strip;
    const std::size_t bytes = std::size_t{sc.strip} * 4;
    std::uint32_t differing = 0;
    for (std::uint32_t l = d.header; l + d.shift < d.body_end; ++l) {
        if (!rows_equal(sc.next[l], prev_sigs[l + d.shift]))
            continue;
        const std::uint8_t* a = next.pixel(x0, l);
        const std::uint8_t* b = prev.pixel(x0, l + d.shift);
        for (std::size_t i = 0; i < bytes; ++i)
            if (abs_diff(a[i], b[i]) > 24) {
                if (++differing > 3)
                    return true;
                break;
            }
    }
    return false;
}

// True when rows [y0, y1) repeat row y0 over columns [x0, x1), every pixel close to the one in its column.
bool repeated_row(ImageView frame, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0 + 1; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x)
            if (!pixels_close(frame.pixel(x, y0), frame.pixel(x, y)))
                return false;
    return true;
}

void append(StitchState& s, const Decision& d, ImageView next) {
    MatchScratch& sc = s.scratch;
    if (!s.established) {
        s.footer = d.footer;
        // Blank page rows that happen to sit still at the bottom of both frames pass for a footer too.
        s.blank_footer = d.footer > 0 && repeated_row(next, sc.crop_left, sc.crop_right - sc.strip,
                                                      d.body_end, s.frame_height);
    }
    s.body_rows = d.body_end - d.header;
    s.top_rows = d.header;
    if (!s.scroll_bar && sc.strip > 0)
        s.scroll_bar = strip_moved(s, d, next);
    if (!s.header)
        s.header = d.header;

    if (!s.established) {
        s.established = true;
        s.fresh = true;
        s.crop_left = sc.crop_left;
        s.crop_right = sc.crop_right;
        s.strip = sc.strip;
        // The image is still the first frame: keep its rows above the footer, cut to the crop, in place.
        const std::size_t out_row = std::size_t{s.crop_width()} * 4;
        const std::size_t in_row = std::size_t{s.frame_width} * 4;
        for (std::uint32_t y = 0; y < d.body_end; ++y)
            std::memmove(s.image.data() + y * out_row,
                         s.image.data() + y * in_row + std::size_t{s.crop_left} * 4, out_row);
        s.image.resize(d.body_end * out_row);
        s.stitched_height = d.body_end;
        // The worker lowers the cap to this right after the first match; room for it and the footer up
        // front spares the image from being moved as it grows.
        const std::uint64_t expected_rows =
            std::min<std::uint64_t>(s.rows_cap, std::uint64_t{d.header} + 10ull * s.body_rows);
        s.image.reserve((std::max<std::uint64_t>(expected_rows, s.stitched_height) + d.footer) * out_row);
    }

    const std::uint32_t room = s.rows_cap > s.stitched_height ? s.rows_cap - s.stitched_height : 0;
    const std::uint32_t rows = std::min(d.shift, room);
    const std::size_t out_row = std::size_t{s.crop_width()} * 4;
    // Beyond the body, the rows between the two frames were seen by neither: the background both show.
    const std::uint32_t body = d.body_end - d.header;
    const std::uint32_t unseen = d.shift > body ? d.shift - body : 0;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const bool filler = i < unseen || d.body_end - (d.shift - i) < d.header + d.covered;
        const std::uint8_t* src = filler ? s.prev_view().pixel(s.crop_left, d.body_end - 1)
                                         : next.pixel(s.crop_left, d.body_end - (d.shift - i));
        s.image.insert(s.image.end(), src, src + out_row);
    }
    s.stitched_height += rows;
    s.added_rows = rows;
    s.cut_by_cap = rows < d.shift;
    std::swap(s.prev_signatures, sc.next);
}

} // namespace

MatchResult match_frame(StitchState& state, ImageView next, std::uint64_t hint) {
    if (!prepare(state, next))
        return {};
    const Decision d = search(state, hint);
    if (d.outcome != MatchOutcome::matched)
        return {d.outcome, 0, false};
    append(state, d, next);
    state.prev_frame.resize(std::size_t{next.width} * next.height * 4);
    for (std::uint32_t y = 0; y < next.height; ++y)
        std::memcpy(state.prev_frame.data() + std::size_t{y} * next.width * 4, next.row(y),
                    std::size_t{next.width} * 4);
    return {MatchOutcome::matched, d.shift, d.by_hint};
}

MatchResult match_frame_with_retry(StitchState& state, std::vector<std::uint8_t>& bytes, std::uint32_t width,
                                   std::uint32_t height, std::uint64_t hint) {
    const ImageView next = ImageView::packed(bytes, width, height);
    if (bytes.size() != std::size_t{width} * height * 4 || !prepare(state, next))
        return {};
    Decision d = search(state, hint);
    if (d.outcome == MatchOutcome::unmatched && hint != 0)
        d = search(state, 0);
    if (d.outcome != MatchOutcome::matched)
        return {d.outcome, 0, false};
    append(state, d, next);
    state.prev_frame = std::move(bytes);
    return {MatchOutcome::matched, d.shift, d.by_hint};
}

kr::Result<StitchState> make_stitch_state(std::vector<std::uint8_t> first, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t edge, std::uint32_t rows_cap) {
    if (width == 0 || height == 0)
        return kr::fail(std::string("empty frame"));
    if (first.size() != std::size_t{width} * height * 4)
        return kr::fail(std::string("frame size"));
    StitchState s;
    s.frame_width = width;
    s.frame_height = height;
    s.edge = edge;
    s.crop_left = 0;
    s.crop_right = width;
    s.strip = std::min(edge, width - 1);
    s.stitched_height = height;
    s.body_rows = height;
    s.rows_cap = rows_cap;
    s.image = first; // the one whole-frame copy the session makes: the image grows, the reference moves on
    s.prev_frame = std::move(first);
    row_signatures(s.prev_view(), 0, change_test_right(width, edge), s.prev_signatures);
    return s;
}

} // namespace kr::stitch
