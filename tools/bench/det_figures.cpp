/*
 * Turns counts of match results per pass level into a detection error trade-off curve, picks an
 * operating figure from it and draws it. det_curve builds the points from two histograms, and both
 * frr_at_bounded_far and write_det_picture take such points. The first judges each point by the
 * exact upper bound of its false accept rate rather than the measured rate, and explains itself
 * when no point qualifies. The second scales its log axes to the measured rates, then draws grid,
 * points and legend, and lists in words the points whose rate is zero.
 */
#include "det_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "picture.h"
#include "rate_bounds.h"

// Both arrays need levels + 1 entries, indexed by pass level. An attempt is accepted when its
// level is at least t, so t = 0 accepts everything and t = levels + 1 rejects everything. With
// genuine_at {1, 0, 2, 7} and genuine 10, t = 2 gives one false reject and an FRR of 0.1.
std::vector<det_point> det_curve(const int* genuine_at, const int* impostor_at, int levels, int genuine, int impostor)
{
    std::vector<det_point> out;
    for (int t = 0; t <= levels + 1; ++t) {
        det_point p{t, 0, impostor, 0, genuine, 0, 0};
        for (int l = 0; l <= levels; ++l) {
            if (l < t)
                p.false_rejects += genuine_at[l];
            else
                p.false_accepts += impostor_at[l];
        }
        p.far = impostor ? static_cast<double>(p.false_accepts) / impostor : 0;
        p.frr = genuine ? static_cast<double>(p.false_rejects) / genuine : 0;
        out.push_back(p);
    }
    return out;
}

int impostor_attempts_to_bound(double target)
{
    // Written as a negation so that NaN also lands here and, like zero or a negative target, gives
    // -1.
    if (!(target > 0 && target < 1))
        return target >= 1 ? 1 : -1;
    // With no false accept the upper bound is 1 - 0.025^(1/n); start there
    // and settle on the exact bound.
    int n = std::max(1, static_cast<int>(std::ceil(std::log(0.025) / std::log1p(-target))) - 2);
    double lo = 0, hi = 1;
    // For target 0.5 the estimate is 6 and the search starts at 4: the bounds are about 0.60, 0.52
    // and 0.46, so 6 is returned. Starting two below lets the exact bound, not the rounding of the
    // logarithms, decide.
    for (;; ++n) {
        clopper_pearson(0, n, &lo, &hi);
        if (hi <= target)
            return n;
    }
}

frr_at_far frr_at_bounded_far(const std::vector<det_point>& det, double target)
{
    frr_at_far out;
    const det_point* tightest = nullptr;
    // Above any possible bound, so the first point with impostor attempts always becomes the
    // tightest.
    double tightest_upper = 2;
    for (const det_point& p : det) {
        if (p.impostor <= 0)
            continue;
        double lo = 0, hi = 1;
        clopper_pearson(p.false_accepts, p.impostor, &lo, &hi);
        if (hi < tightest_upper) {
            tightest_upper = hi;
            tightest = &p;
        }
        // The upper bound must meet the target, not the measured rate: 0 false accepts in 100
        // attempts still leaves a bound of about 0.036, too high for a target of 0.01. On equal
        // FRR the earlier point stays, which in det_curve's order is the lower threshold.
        if (hi <= target && (!out.shown || p.frr < out.frr)) {
            out.shown = true;
            out.frr = p.frr;
            out.threshold = p.threshold;
            out.far_upper = hi;
        }
    }
    if (out.shown)
        return out;
    char why[320];
    if (!tightest)
        snprintf(why, sizeof why, "no impostor attempts");
    else
        snprintf(why, sizeof why,
                 "%d impostor attempts do not bound FAR %g: the lowest 95 %% upper bound of FAR among the DET points "
                 "is %.3g (%d false accepts at pass level %d or above); bounding %g takes at least %d impostor "
                 "attempts without a false accept",
                 tightest->impostor, target, tightest_upper, tightest->false_accepts, tightest->threshold, target,
                 impostor_attempts_to_bound(target));
    out.why = why;
    return out;
}

// ---- The picture -----------------------------------------------------------------

namespace {

constexpr int kWidth = 720, kHeight = 560;
// The bottom margin is large because it holds the tick labels, the axis title, the legend and the
// notes on points not drawn.
constexpr int kLeft = 92, kRight = 24, kTop = 44, kBottom = 150; // plot margins
constexpr rgb_colour kInk = {0, 0, 0}, kGrid = {222, 222, 222}, kMinorGrid = {242, 242, 242};
// Indexed modulo 4 together with kSeriesMarker, so both need four entries; a fifth run looks like
// the first.
constexpr rgb_colour kSeriesColour[] = {{31, 119, 180}, {230, 110, 0}, {44, 160, 44}, {214, 39, 40}};
constexpr marker_shape kSeriesMarker[] = {MARKER_DISC, MARKER_SQUARE, MARKER_TRIANGLE, MARKER_DISC};

// A log-scale axis from 10^low to 10^0 (whole decades).
struct log_axis {
    // Must be negative, since at() divides by -low; lowest_decade keeps it between -9 and -2.
    int low;           // decade exponent at the axis start
    int from, to;      // pixel coordinates of 10^low and 10^0
    // Needs v > 0. With low = -3, from = 92 and to = 696, 0.01 lies a third of the way along, at
    // 293. The vertical axis has to < from, so larger rates move up the picture.
    int at(double v) const
    {
        const double t = (std::log10(v) - low) / -low;
        return from + static_cast<int>(std::lround(t * (to - from)));
    }
};

// The lowest decade that holds every positive value (and at least two
// decades below 1).
int lowest_decade(const std::vector<double>& values)
{
    int low = -2;
    // Zeros are skipped because they have no logarithm. The small nudge keeps an exact power such
    // as 0.001 in its own decade if log10 comes out a hair low; 0.0005 still gives -4.
    for (double v : values)
        if (v > 0)
            low = std::min(low, static_cast<int>(std::floor(std::log10(v) + 1e-9)));
    return std::max(low, -9);
}

// "0.001%" .. "100%".
std::string percent(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g%%", v * 100);
    return text;
}

std::string passes(int threshold, int levels)
{
    // Counts the levels from threshold up to levels: with levels = 4, threshold 4 reads "1 pass"
    // and threshold 1 reads "4 passes".
    const int n = levels + 1 - threshold;
    return std::to_string(n) + (n == 1 ? " pass" : " passes");
}

void draw_axes(picture* p, const log_axis& x, const log_axis& y)
{
    for (int d = x.low; d <= 0; ++d) {
        const double v = std::pow(10.0, d);
        // Minor lines at 2 to 9 times the decade; none at d = 0, where they would lie beyond 100%.
        for (int m = 2; d < 0 && m <= 9; ++m)
            picture_line(p, x.at(m * v), y.to, x.at(m * v), y.from, kMinorGrid, 1, 0);
        picture_line(p, x.at(v), y.to, x.at(v), y.from, kGrid, 1, 0);
        picture_line(p, x.at(v), y.from, x.at(v), y.from + 5, kInk, 1, 0);
        picture_text(p, x.at(v), y.from + 22, percent(v), 13, kInk, ANCHOR_CENTRE, false);
    }
    for (int d = y.low; d <= 0; ++d) {
        const double v = std::pow(10.0, d);
        for (int m = 2; d < 0 && m <= 9; ++m)
            picture_line(p, x.from, y.at(m * v), x.to, y.at(m * v), kMinorGrid, 1, 0);
        picture_line(p, x.from, y.at(v), x.to, y.at(v), kGrid, 1, 0);
        picture_line(p, x.from - 5, y.at(v), x.from, y.at(v), kInk, 1, 0);
        picture_text(p, x.from - 8, y.at(v) + 5, percent(v), 13, kInk, ANCHOR_RIGHT, false);
    }
    // Drawn after the grid so that the dark axes cover the grid lines at the same place.
    picture_line(p, x.from, y.from, x.to, y.from, kInk, 1, 0);
    picture_line(p, x.from, y.from, x.from, y.to, kInk, 1, 0);
    picture_text(p, (x.from + x.to) / 2, y.from + 44, "False accept rate (FAR), log scale", 15, kInk, ANCHOR_CENTRE,
                 false);
    picture_text(p, 22, (y.from + y.to) / 2, "False reject rate (FRR), log scale", 15, kInk, ANCHOR_CENTRE, true);
}

} // namespace

int write_det_picture(const char* path, const std::string& title, const std::vector<det_series>& runs,
                      std::string* warning)
{
    picture p;
    // picture_open stays first in the condition so that it runs even when warning is null.
    if (!picture_open(&p, kWidth, kHeight) && warning)
        *warning = "no DejaVu Sans font (fonts-dejavu-core): the picture has no text";
    std::vector<double> fars, frrs;
    // Thresholds 0 and levels + 1 accept or reject everything whatever was measured, so they are
    // kept out of the scaling here and out of the drawing below.
    for (const det_series& s : runs)
        for (const det_point& d : s.points)
            if (d.threshold >= 1 && d.threshold <= s.levels) {
                fars.push_back(d.far);
                frrs.push_back(d.frr);
            }
    const log_axis x{lowest_decade(fars), kLeft, kWidth - kRight};
    const log_axis y{lowest_decade(frrs), kHeight - kBottom, kTop};
    draw_axes(&p, x, y);
    picture_text(&p, kWidth / 2, 26, title, 16, kInk, ANCHOR_CENTRE, false);

    // The measured points: one per pass threshold; the plug-in's decision (a
    // match at any pass) is the operating point.
    std::vector<std::string> not_drawn;
    for (size_t k = 0; k < runs.size(); ++k) {
        const det_series& s = runs[k];
        const rgb_colour colour = kSeriesColour[k % 4];
        std::string missing;
        for (const det_point& d : s.points) {
            if (d.threshold < 1 || d.threshold > s.levels)
                continue;
            // A zero rate has no place on a log axis, so the point goes into the run's note
            // instead; when both rates are zero, only the false accepts are mentioned.
            if (d.far <= 0 || d.frr <= 0) {
                missing += (missing.empty() ? "" : ", ") + passes(d.threshold, s.levels) +
                           (d.far <= 0 ? " (0 false accepts in " + std::to_string(d.impostor) + ")"
                                       : " (0 false rejects in " + std::to_string(d.genuine) + ")");
                continue;
            }
            const int px = x.at(d.far), py = y.at(d.frr);
            picture_marker(&p, px, py, kSeriesMarker[k % 4], 5, colour);
            if (d.threshold == 1)
                picture_marker(&p, px, py, MARKER_RING, 11, kInk);
            picture_text(&p, px + 9, py - 8, passes(d.threshold, s.levels), 12, colour, ANCHOR_LEFT, false);
        }
        if (!missing.empty())
            not_drawn.push_back(s.label + ": " + missing);
    }

    // Legend under the axis title: a marker per run, the ring, and the points
    // a log scale cannot show.
    int line = kHeight - kBottom + 72;
    int lx = kLeft;
    for (size_t k = 0; k < runs.size(); ++k) {
        picture_marker(&p, lx + 6, line - 5, kSeriesMarker[k % 4], 5, kSeriesColour[k % 4]);
        picture_text(&p, lx + 16, line, runs[k].label, 13, kInk, ANCHOR_LEFT, false);
        lx += 16 + picture_text_width(&p, runs[k].label, 13) + 24;
    }
    picture_marker(&p, lx + 11, line - 5, MARKER_RING, 11, kInk);
    picture_text(&p, lx + 28, line, "operating point (a match in any pass)", 13, kInk, ANCHOR_LEFT, false);
    for (const std::string& text : not_drawn) {
        // The legend's baseline is 482 in a picture 560 high, so four notes fit, at 501 to 558.
        line += 19;
        picture_text(&p, kLeft, line, "not on the log scale: " + text, 12, kInk, ANCHOR_LEFT, false);
    }
    const int saved = picture_save(p, path);
    picture_close(&p);
    return saved;
}
