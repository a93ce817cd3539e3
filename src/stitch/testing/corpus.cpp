/*
 * Draws seeded synthetic scrolling pages, cuts frames from them at a scroll offset, and checks a
 * stitched image row by row. Constructing a scene paints the long document and the fixed bars
 * once; rendering a frame then only copies rows and draws the scroll bar. Document, header and
 * footer rows carry their own number in a few nearly invisible pixels, and the check decodes those
 * numbers to count missing, repeated and misplaced rows. The drawing helpers share one generator
 * per stage, so adding or reordering a draw changes everything drawn after it in that stage.
 */
#include "stitch/testing/corpus.h"

#include <algorithm>
#include <cstring>

namespace kr::stitch::corpus {

std::uint64_t Rng::next() {
    // splitmix64
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    // Only the local copy is scrambled; m_state stays a plain counter that moves by a fixed step
    // per call.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Gives a value in [0, n). Zero returns 0 without using up a draw, so such a call leaves the
// sequence where it was.
std::uint32_t Rng::below(std::uint32_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n);
}

// Both ends are included: range(2, 9) is 2 + below(8). A reversed or single-value range gives lo
// and uses no draw, so callers may pass a computed upper bound that falls below the lower one.
int Rng::range(int lo, int hi) {
    return hi <= lo ? lo : lo + static_cast<int>(below(static_cast<std::uint32_t>(hi - lo + 1)));
}

// Uses one draw whatever the outcome. At 30 the values 0 to 29 succeed; 0 can't succeed and 100
// can't fail.
bool Rng::chance(std::uint32_t percent) {
    return below(100) < percent;
}

namespace {

// The fields follow the byte order in which Canvas::put stores a pixel.
struct Colour {
    std::uint8_t b, g, r;
};

constexpr Colour grey(int v) {
    return {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)};
}

// Moves t256 / 256 of the way from a to b, so 0 gives a and 256 gives b. From 246 to 34 at 100 the
// step is -21200 / 256 = -82, giving 164.
Colour mix(Colour a, Colour b, int t256) {
    auto m = [&](int x, int y) { return std::uint8_t(x + (y - x) * t256 / 256); };
    return {m(a.b, b.b), m(a.g, b.g), m(a.r, b.r)};
}

struct Theme {
    Colour page, ink, soft_ink, heading, link, side_bg, side_ink, side_pick, bar_bg, bar_ink, border, line,
        stripe, code_bg, track, thumb, accent;
};

// The values match Theme's fields by position, so a field added or moved there has to be added or
// moved in both lists. track and thumb must stay grey, because build_chrome keeps a single byte of
// each.
Theme theme(bool dark) {
    if (dark)
        return {grey(32),  grey(214), grey(150), grey(240), {240, 170, 110}, grey(44),
                grey(190), grey(64),  grey(52),  grey(220), grey(80),        grey(72),
                grey(40),  grey(24),  grey(38),  grey(110), {90, 200, 120}};
    return {grey(246), grey(34),  grey(110), grey(12),  {190, 90, 30}, grey(234),
            grey(60),  grey(210), grey(222), grey(40),  grey(180),     grey(196),
            grey(238), grey(240), grey(240), grey(176), {60, 140, 220}};
}

// Borrows the pixel buffer, which must already hold w * h pixels of 4 bytes; the canvas does not
// resize it.
struct Canvas {
    std::vector<std::uint8_t>& px;
    std::uint32_t w, h;

    void put(int x, int y, Colour c) {
        // Clipping here lets callers draw glyphs, fills and whole blocks that run over an edge
        // without checking first.
        if (x < 0 || y < 0 || std::uint32_t(x) >= w || std::uint32_t(y) >= h)
            return;
        std::uint8_t* p = px.data() + (std::size_t(y) * w + std::uint32_t(x)) * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 255;
    }
    void fill(int x, int y, int fw, int fh, Colour c) {
        for (int j = y; j < y + fh; ++j)
            for (int i = x; i < x + fw; ++i)
                put(i, j, c);
    }
};

// A glyph bitmap: 0 background, 1 ink, 2 soft edge.
struct Glyph {
    std::vector<std::uint8_t> bits;
};

struct Font {
    int w = 0, h = 0;
    std::vector<Glyph> glyphs;
};

// Builds 48 random glyphs, each from an optional stem, a few strokes and a softening pass. With
// boxy set there is neither stem nor dot, leaving vertical, horizontal and slanted strokes.
Font make_font(Rng& rng, int w, int h, int strokes_lo, int strokes_hi, bool boxy) {
    Font font{w, h, {}};
    for (int n = 0; n < 48; ++n) {
        Glyph g{std::vector<std::uint8_t>(std::size_t(w * h), 0)};
        auto set = [&](int x, int y) {
            if (x >= 0 && y >= 0 && x < w && y < h)
                g.bits[std::size_t(y * w + x)] = 1;
        };
        // Most letters have a stem at one side, as real ones do; the strokes add the rest.
        if (!boxy && rng.chance(70)) {
            const int x = rng.chance(60) ? 0 : w - 1;
            for (int y = rng.chance(40) ? 0 : h / 3; y < h; ++y)
                set(x, y);
        }
        const int strokes = rng.range(strokes_lo, strokes_hi);
        for (int s = 0; s < strokes; ++s) {
            const int kind = int(rng.below(boxy ? 3 : 4));
            if (kind == 0) { // vertical
                // y0 stays in the upper half so that y1 has room: with h = 7, y0 is at most 3 and
                // y1 is 5 or 6, a stroke of at least three rows. The horizontal case does the same
                // with columns.
                const int x = rng.range(0, w - 1), y0 = rng.range(0, h / 2),
                          y1 = rng.range(y0 + h / 3, h - 1);
                for (int y = y0; y <= y1; ++y)
                    set(x, y);
            } else if (kind == 1) { // horizontal
                const int y = rng.range(0, h - 1), x0 = rng.range(0, w / 2),
                          x1 = rng.range(x0 + w / 3, w - 1);
                for (int x = x0; x <= x1; ++x)
                    set(x, y);
            } else if (kind == 2) { // slanted
                int x = rng.range(0, w - 1);
                const int dir = rng.chance(50) ? 1 : -1;
                // Steps down one or two rows at a time and drifts sideways in one direction. x may
                // leave the glyph; set drops those pixels.
                for (int y = rng.range(0, h / 3); y < h; y += 1 + int(rng.below(2))) {
                    set(x, y);
                    if (rng.chance(45))
                        x += dir;
                }
            } else { // dot
                // The corner stops at w - 2 and h - 2 so the 2 x 2 dot fits whole.
                const int x = rng.range(0, w - 2), y = rng.range(0, h - 2);
                set(x, y), set(x + 1, y), set(x, y + 1), set(x + 1, y + 1);
            }
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (g.bits[std::size_t(y * w + x)] != 0)
                    continue;
                // Only full ink counts as a neighbour. A pixel just marked 2 must not, or softness
                // would creep along the row as the scan moves right.
                const bool near = (x > 0 && g.bits[std::size_t(y * w + x - 1)] == 1) ||
                                  (x + 1 < w && g.bits[std::size_t(y * w + x + 1)] == 1);
                if (near && rng.chance(30))
                    g.bits[std::size_t(y * w + x)] = 2;
            }
        font.glyphs.push_back(std::move(g));
    }
    return font;
}

// Paints ink and soft pixels as scale x scale squares and leaves the background untouched. bg
// serves only to mix the soft colour, so it should be the colour already under the glyph. The
// glyph must come from f, whose width indexes its bits.
void draw_glyph(Canvas& c, int x, int y, const Glyph& g, const Font& f, Colour ink, Colour bg, int scale) {
    const Colour soft = mix(bg, ink, 100);
    for (int gy = 0; gy < f.h; ++gy)
        for (int gx = 0; gx < f.w; ++gx) {
            const std::uint8_t v = g.bits[std::size_t(gy * f.w + gx)];
            if (v == 0)
                continue;
            c.fill(x + gx * scale, y + gy * scale, scale, scale, v == 1 ? ink : soft);
        }
}

// Words of glyphs from x0 up to at most x1; returns the x after the last glyph.
int draw_words(Canvas& c, Rng& rng, const Font& f, int x0, int x1, int y, Colour ink, Colour bg, int scale,
               Colour link, int words_max = 1000) {
    int x = x0;
    for (int word = 0; word < words_max; ++word) {
        const int len = rng.range(1, 8);
        const int advance = (f.w + 1) * scale;
        // A word is drawn whole or ends the line, even if a shorter one would still fit. With
        // 5-pixel glyphs at scale 1 the advance is 6, so eight glyphs need 48 pixels.
        if (x + len * advance > x1)
            break;
        // The colour is rolled once per word. Callers that want no links pass the ink colour as
        // link, which keeps the draw but hides its effect.
        const Colour colour = rng.chance(8) ? link : ink;
        for (int i = 0; i < len; ++i, x += advance)
            draw_glyph(c, x, y, f.glyphs[rng.below(std::uint32_t(f.glyphs.size()))], f, colour, bg, scale);
        x += f.w * scale;
    }
    return x;
}

} // namespace

SceneParams random_params(std::uint64_t seed, std::uint32_t size_percent) {
    // Parameters, document and chrome each derive their own generator from the seed with different
    // constants, so an extra draw in the chrome leaves the document as it was.
    Rng rng(seed * 7919 + 17);
    SceneParams s;
    s.seed = seed;
    // size_percent scales only the frame: 400 at 50 percent becomes 200. Header, footer and scroll
    // bar keep their pixel ranges, so they take a larger share of a small frame.
    s.width = std::uint32_t(rng.range(320, 800)) * size_percent / 100;
    s.height = std::uint32_t(rng.range(240, 560)) * size_percent / 100;
    s.header = rng.chance(50) ? std::uint32_t(rng.range(18, 44)) : 0;
    s.footer = rng.chance(40) ? std::uint32_t(rng.range(14, 30)) : 0;
    // The upper bound is a quarter of the scaled width. Below 160 pixels it drops under 40, and
    // range then settles on 40.
    s.sidebar = rng.chance(40) ? std::uint32_t(rng.range(40, int(s.width / 4))) : 0;
    s.scrollbar = rng.chance(60) ? std::uint32_t(rng.range(10, 16)) : 0;
    s.dark = rng.chance(30);
    s.screens = std::uint32_t(rng.range(2, 9));
    return s;
}

Scene::Scene(const SceneParams& params) : m_params(params) {
    // Both differences are unsigned, so the bars must fit inside the frame. They are set before
    // the builders run because both builders size their buffers from them.
    m_viewport = params.height - params.header - params.footer;
    m_doc_width = params.width - params.sidebar - params.scrollbar;
    build_document();
    build_chrome();
}

// Fills a tall canvas from the top with randomly chosen blocks, each moving y past itself and a
// gap, until y reaches the target. It then cuts the canvas to the used height and numbers the
// rows.
void Scene::build_document() {
    const Theme t = theme(m_params.dark);
    Rng rng(m_params.seed * 104729 + 3);
    // Zero screens still gives one viewport of rows.
    const std::uint32_t target = std::max(m_viewport * m_params.screens, m_viewport);
    // The last block starts above target but may end below it, so the canvas has spare rows. A
    // viewport of 300 with 2 screens gives a target of 600 and a capacity of 1600.
    const std::uint32_t capacity = target + 2 * m_viewport + 400;
    m_doc.assign(std::size_t(m_doc_width) * capacity * 4, 0);
    Canvas c{m_doc, m_doc_width, capacity};
    c.fill(0, 0, int(m_doc_width), int(capacity), t.page);

    const Font text = make_font(rng, rng.range(5, 7), rng.range(7, 10), 2, 3, false);
    const Font mono = make_font(rng, 5, 8, 2, 3, false);
    const int cjk_size = rng.range(10, 14);
    const Font cjk = make_font(rng, cjk_size, cjk_size, 5, 8, true);
    const int left = int(k_margin);
    // right has to lie beyond left, since their difference goes to below() as an unsigned number.
    const int right = int(m_doc_width - k_right_margin);

    int y = rng.range(4, 16);
    while (std::uint32_t(y) < target) {
        const std::uint32_t pick = rng.below(100);
        if (pick < 33) { // paragraph
            const int pitch = text.h + rng.range(3, 8);
            const int lines = rng.range(2, 9);
            for (int l = 0; l < lines; ++l, y += pitch) {
                // The last line of a paragraph stops at a random column, and may even come out
                // empty when no word fits; the others end within 30 pixels of the right margin.
                const int end = (l + 1 == lines) ? left + int(rng.below(std::uint32_t(right - left)))
                                                 : right - rng.range(0, 30);
                draw_words(c, rng, text, left + (l == 0 ? 12 : 0), end, y, t.ink, t.page, 1, t.link);
            }
            y += rng.range(6, 20);
        } else if (pick < 43) { // heading
            y += rng.range(8, 20);
            draw_words(c, rng, text, left, right, y, t.heading, t.page, 2, t.heading, rng.range(2, 5));
            y += text.h * 2 + rng.range(6, 12);
        } else if (pick < 63) { // table with runs of identical rows
            const int cols = rng.range(3, 6);
            const int row_h = rng.range(14, 22);
            const int rows = rng.range(4, 18);
            const bool striped = rng.chance(40);
            const int x0 = left, x1 = right;
            std::vector<int> edges{x0};
            for (int k = 1; k < cols; ++k)
                edges.push_back(x0 + (x1 - x0) * k / cols + rng.range(-6, 6));
            edges.push_back(x1);
            // Runs of identical rows cover at most a quarter of the viewport, as 2 to 10 rows do on a real
            // screen; a longer run is periodic over the whole overlap and no shift can be told apart.
            const int longest_run = std::min(10, int(m_viewport) / 4 / row_h);
            std::uint64_t row_seed = rng.next();
            int repeat = 0;
            for (int r = 0; r <= rows; ++r) {
                const int top = y + r * row_h;
                // While repeat is positive the row keeps the previous row_seed, and the cell
                // generator below then draws the same words again.
                if (repeat > 0) {
                    --repeat;
                } else {
                    row_seed = rng.next();
                    if (rng.chance(35))
                        repeat = rng.range(2, std::max(2, longest_run));
                }
                const Colour bg = (r == 0 || (striped && r % 2 == 1)) ? t.stripe : t.page;
                c.fill(x0, top, x1 - x0, row_h, bg);
                // A generator of its own per row makes equal seeds give equal text without
                // disturbing rng. Row 0 is the heading row and takes a fixed seed. In a striped
                // table the backgrounds still alternate inside a run, so neighbours differ there
                // and rows two apart match.
                Rng cell(r == 0 ? 99 : row_seed);
                for (int k = 0; k < cols; ++k)
                    draw_words(c, cell, r == 0 ? text : mono, edges[std::size_t(k)] + 4,
                               edges[std::size_t(k) + 1] - 4, top + (row_h - text.h) / 2,
                               r == 0 ? t.heading : t.ink, bg, 1, t.ink, cell.range(1, 2));
                c.fill(x0, top, x1 - x0, 1, t.line);
            }
            // The loop draws rows + 1 rows, the heading included: 4 rows of 20 pixels end 100
            // pixels below y.
            const int bottom = y + (rows + 1) * row_h;
            // One pixel wider than the rows, to meet the right-hand border drawn at x1.
            c.fill(x0, bottom, x1 - x0 + 1, 1, t.line);
            for (const int e : edges)
                c.fill(e, y, 1, bottom - y, t.line);
            y = bottom + rng.range(8, 20);
        } else if (pick < 75) { // near-blank stretch, a few faint marks or none
            // Nothing has to be painted for the blank part, as the canvas already has the page
            // colour. If the spacing is at least len, no mark is drawn either.
            const int len = rng.range(20, std::max(21, int(m_viewport) / 2));
            if (rng.chance(50)) {
                const int every = rng.range(25, 60);
                for (int j = every; j < len; j += every)
                    c.fill(rng.range(left, right - 3), y + j, 2, 2, t.soft_ink);
            }
            y += len;
        } else if (pick < 90) { // CJK-like glyph block
            const int pitch = cjk.h + rng.range(4, 8);
            const int lines = rng.range(2, 7);
            const int advance = cjk.w + 2;
            for (int l = 0; l < lines; ++l, y += pitch) {
                const int count =
                    (l + 1 == lines) ? rng.range(1, (right - left) / advance) : (right - left) / advance;
                for (int i = 0; i < count; ++i) {
                    // The skipped glyph still takes up its cell, because positions come from i and
                    // not from a running x.
                    if (rng.chance(6))
                        continue; // punctuation-like gap
                    // The 48 here must match the number of glyphs make_font creates.
                    draw_glyph(c, left + i * advance, y, cjk.glyphs[rng.below(48)], cjk, t.ink, t.page, 1);
                }
            }
            y += rng.range(6, 16);
        } else { // code block on a shaded panel
            const int lines = rng.range(3, 10);
            const int pitch = mono.h + 4;
            // The 12 extra pixels are 6 above the first line and 6 below the last. The panel is
            // painted before the text, which would otherwise be covered.
            const int h = lines * pitch + 12;
            c.fill(left, y, right - left, h, t.code_bg);
            for (int l = 0; l < lines; ++l) {
                // Indents by 0, 2, 4 or 6 glyph cells, which is 0, 12, 24 or 36 pixels with the
                // 5-pixel font.
                const int indent = int(rng.below(4)) * 2 * (mono.w + 1);
                draw_words(c, rng, mono, left + 8 + indent, right - 8, y + 6 + l * pitch, t.accent, t.code_bg,
                           1, t.ink, rng.range(1, 6));
            }
            y += h + rng.range(8, 18);
        }
    }
    // A block that overran the canvas was clipped while drawing, so the row count is held to
    // capacity as well.
    m_doc_rows = std::clamp<std::uint32_t>(std::uint32_t(y), m_viewport, capacity);
    // Rows are stored from the top at a fixed width, so shortening the buffer drops just the
    // unused rows at the bottom.
    m_doc.resize(std::size_t(m_doc_width) * m_doc_rows * 4);
    // The numbers sit in a blank gutter mid-page, where no crop of the side columns can reach them.
    const std::uint32_t gutter = code_x() - 3;
    for (std::uint32_t r = 0; r < m_doc_rows; ++r) {
        Canvas row{m_doc, m_doc_width, m_doc_rows};
        // Clears the code's pixels and 3 more on each side. This has to come before the code is
        // written, since the code is stored relative to the green byte it finds there.
        row.fill(int(gutter), int(r), int(k_code_pixels + 6), 1, t.page);
        write_row_code(m_doc.data() + (std::size_t(r) * m_doc_width + code_x()) * 4, r);
    }
}

void Scene::build_chrome() {
    const Theme t = theme(m_params.dark);
    Rng rng(m_params.seed * 31337 + 11);
    const Font text = make_font(rng, 6, 8, 2, 3, false);
    const std::uint32_t w = m_params.width;
    const std::uint32_t code_x = code_column();
    // One byte each is enough because both colours are grey; render_frame repeats it in all three
    // channels.
    m_track = t.track.g;
    m_thumb = t.thumb.g;

    if (m_params.header > 0) {
        m_header.assign(std::size_t(w) * m_params.header * 4, 0);
        Canvas c{m_header, w, m_params.header};
        c.fill(0, 0, int(w), int(m_params.header), t.bar_bg);
        c.fill(0, int(m_params.header) - 1, int(w), 1, t.border);
        const int icon = std::min(14, int(m_params.header) - 6);
        for (int x = 8, k = 0; k < 4 && x + icon < int(w); ++k, x += icon + 10) {
            c.fill(x, (int(m_params.header) - icon) / 2, icon, icon, k == 0 ? t.accent : t.bar_ink);
            // Clearing the middle leaves an outline 3 pixels thick.
            c.fill(x + 3, (int(m_params.header) - icon) / 2 + 3, icon - 6, icon - 6, t.bar_bg);
        }
        draw_words(c, rng, text, int(w) / 3, int(w) - 20, (int(m_params.header) - text.h) / 2, t.bar_ink,
                   t.bar_bg, 1, t.bar_ink, 3);
        // The codes go in last, so no bar text can overwrite them. Each bar counts from its own
        // base, which lets check_rows tell bar rows from document rows.
        for (std::uint32_t r = 0; r < m_params.header; ++r)
            write_row_code(m_header.data() + (std::size_t(r) * w + code_x) * 4, k_header_code + r);
    }
    if (m_params.footer > 0) {
        m_footer.assign(std::size_t(w) * m_params.footer * 4, 0);
        Canvas c{m_footer, w, m_params.footer};
        c.fill(0, 0, int(w), int(m_params.footer), t.bar_bg);
        c.fill(0, 0, int(w), 1, t.border);
        draw_words(c, rng, text, 8, int(w) / 2 - 12, (int(m_params.footer) - text.h) / 2 + 1, t.bar_ink,
                   t.bar_bg, 1, t.bar_ink, 4);
        draw_words(c, rng, text, int(w) * 3 / 4, int(w) - 8, (int(m_params.footer) - text.h) / 2 + 1,
                   t.bar_ink, t.bar_bg, 1, t.bar_ink, 2);
        for (std::uint32_t r = 0; r < m_params.footer; ++r)
            write_row_code(m_footer.data() + (std::size_t(r) * w + code_x) * 4, k_footer_code + r);
    }
    if (m_params.sidebar > 0) {
        const std::uint32_t sw = m_params.sidebar;
        // As tall as the viewport, not the document: render_frame indexes it by screen row, so it
        // stays still while the page scrolls.
        m_sidebar.assign(std::size_t(sw) * m_viewport * 4, 0);
        Canvas c{m_sidebar, sw, m_viewport};
        c.fill(0, 0, int(sw), int(m_viewport), t.side_bg);
        // If fewer items fit than the picked number requires, none is highlighted.
        const int picked = rng.range(0, 5);
        for (int item = 0, y = 10; y + 16 < int(m_viewport); ++item, y += 22) {
            if (item == picked)
                c.fill(4, y - 4, int(sw) - 9, 18, t.side_pick);
            draw_words(c, rng, text, 8, int(sw) - 6, y, t.side_ink, item == picked ? t.side_pick : t.side_bg,
                       1, t.side_ink, 2);
        }
        c.fill(int(sw) - 1, 0, 1, int(m_viewport), t.border);
    }
}

// Composes a frame from the prepared header, footer, sidebar and document. Sidebar, document and
// scroll bar together span the full width, so every byte of a reused buffer is overwritten. A
// scroll past the end gives the same frame as max_scroll().
void Scene::render_frame(std::uint32_t scroll, std::vector<std::uint8_t>& out) const {
    const std::uint32_t w = m_params.width;
    scroll = std::min(scroll, max_scroll());
    out.resize(std::size_t(w) * m_params.height * 4);
    const std::size_t row_bytes = std::size_t(w) * 4;
    if (!m_header.empty())
        std::memcpy(out.data(), m_header.data(), m_header.size());
    if (!m_footer.empty())
        std::memcpy(out.data() + std::size_t(m_params.height - m_params.footer) * row_bytes, m_footer.data(),
                    m_footer.size());

    const std::uint32_t sb = m_params.scrollbar;
    // The thumb takes the viewport's share of the document, at least 16 pixels. A viewport of 300
    // over 1200 rows gives 75, leaving 225 to travel, so halfway down the scroll its top is at
    // 112.
    const std::uint32_t thumb_h = std::max<std::uint32_t>(16, m_viewport * m_viewport / m_doc_rows);
    const std::uint32_t travel = m_viewport > thumb_h ? m_viewport - thumb_h : 0;
    // A page that cannot scroll has a max_scroll() of 0, which must not reach the division.
    const std::uint32_t thumb_top = max_scroll() == 0 ? 0 : travel * scroll / max_scroll();
    for (std::uint32_t v = 0; v < m_viewport; ++v) {
        std::uint8_t* row = out.data() + std::size_t(m_params.header + v) * row_bytes;
        if (m_params.sidebar > 0)
            std::memcpy(row, m_sidebar.data() + std::size_t(v) * m_params.sidebar * 4,
                        std::size_t(m_params.sidebar) * 4);
        std::memcpy(row + std::size_t(m_params.sidebar) * 4,
                    m_doc.data() + std::size_t(scroll + v) * m_doc_width * 4, std::size_t(m_doc_width) * 4);
        for (std::uint32_t x = w - sb; x < w; ++x) {
            // The thumb is inset by 2 pixels on each side, so a 10-pixel bar has a 6-pixel thumb.
            const bool in_thumb = v >= thumb_top && v < thumb_top + thumb_h && x >= w - sb + 2 && x + 2 < w;
            const std::uint8_t g = in_thumb ? m_thumb : m_track;
            std::uint8_t* p = row + std::size_t(x) * 4;
            p[0] = p[1] = p[2] = g;
            p[3] = 255;
        }
    }
}

std::vector<std::uint8_t> Scene::frame(std::uint32_t scroll) const {
    std::vector<std::uint8_t> out;
    render_frame(scroll, out);
    return out;
}

// Stores code in base 5, lowest digit first, one digit per pixel as an offset d from -2 to 2. Blue
// gets base + d and red base - d, so (b0 + 2 b1 + b2) / 4 stays at base. Code 7 has digits 2, 1,
// 0, ...; on a base of 246 the first pixels are (246, 246, 246), (245, 246, 247) and (244, 246,
// 248).
void write_row_code(std::uint8_t* px, std::uint32_t code) {
    for (std::uint32_t k = 0; k < k_code_pixels; ++k, code /= 5) {
        std::uint8_t* p = px + k * 4;
        // Keeps base + d and base - d within a byte for the largest offset of 2.
        const int base = std::clamp<int>(p[1], 2, 253);
        const int d = int(code % 5) - 2;
        p[0] = std::uint8_t(base + d);
        p[1] = std::uint8_t(base);
        p[2] = std::uint8_t(base - d);
        p[3] = 255;
    }
}

std::optional<std::uint32_t> read_row_code(const std::uint8_t* px) {
    std::uint32_t code = 0;
    std::uint32_t unit = 1;
    for (std::uint32_t k = 0; k < k_code_pixels; ++k, unit *= 5) {
        const std::uint8_t* p = px + k * 4;
        const int d = int(p[0]) - int(p[1]);
        // Red must mirror blue around green, or the pixel was not written as a digit. Plain grey
        // passes as d = 0, digit 2, so a flat area yields a number and not nullopt.
        if (d < -2 || d > 2 || int(p[2]) != int(p[1]) - d)
            return std::nullopt;
        code += std::uint32_t(d + 2) * unit;
    }
    return code;
}

// Walks the result from top to bottom, decodes each row's number and sorts it into footer, header
// or document. Document rows should count up by one; each break is charged to missing or
// duplicated.
RowCheck check_rows(const Scene& scene, ImageView result, std::int64_t code_column) {
    RowCheck check;
    check.rows = result.height;
    const SceneParams& params = scene.params();
    // A negative column, or one whose code would run past the right side, makes every row count as
    // unreadable.
    const bool readable_column =
        code_column >= 0 && std::uint64_t(code_column) + k_code_pixels <= result.width;
    std::optional<std::uint32_t> last_doc;
    for (std::uint32_t y = 0; y < result.height; ++y) {
        std::optional<std::uint32_t> code;
        if (readable_column)
            code = read_row_code(result.pixel(std::uint32_t(code_column), y));
        const bool in_header_band = y < params.header;
        // Written as a sum so that a result shorter than the footer does not wrap below zero.
        const bool in_footer_band = y + params.footer >= result.height;
        if (!code) {
            ++check.unreadable;
            if (in_header_band)
                ++check.header_errors;
            if (in_footer_band)
                ++check.footer_errors;
            continue;
        }
        const std::uint32_t c = *code;
        if (c >= k_footer_code && c < k_footer_code + params.footer) {
            // Outside the band this can wrap, but the test below then fails on the band first and
            // does not look at it. With height 500 and a footer of 20, row 480 wants footer row 0.
            const std::uint32_t want = y + params.footer - result.height;
            if (!in_footer_band || c - k_footer_code != want)
                ++check.footer_errors;
        } else if (c >= k_header_code && c < k_header_code + params.header) {
            if (!in_header_band || c - k_header_code != y)
                ++check.header_errors;
        } else if (c < scene.doc_rows()) {
            // A document row inside a bar's band is an error of that bar, yet it still takes part
            // in the sequence below.
            if (in_header_band)
                ++check.header_errors;
            if (in_footer_band)
                ++check.footer_errors;
            if (!last_doc) {
                check.first_doc_row = c;
                // Rows 0 to c - 1 never appeared before this one: starting at row 5 means 5
                // missing.
                check.missing += c;
            } else if (c <= *last_doc) {
                // A step back is charged once for the whole overlap. Going from 40 to 38 repeats
                // 38, 39 and 40, so 3; the rows that follow then count up normally.
                check.duplicated += *last_doc - c + 1;
            } else {
                // From 40 to 43 the rows 41 and 42 were skipped, so 2.
                check.missing += c - *last_doc - 1;
            }
            // This is the furthest row reached, while last_doc is merely the previous one. Rows
            // absent after the end are not counted as missing; this value shows how far the image
            // got.
            if (!check.any_doc_row || c > check.last_doc_row)
                check.last_doc_row = c;
            check.any_doc_row = true;
            last_doc = c;
        } else {
            // The pixels decoded, but the number belongs to no bar row and no document row.
            ++check.unreadable;
        }
    }
    return check;
}

} // namespace kr::stitch::corpus
