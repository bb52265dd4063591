#include "det_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "picture.h"
#include "rate_bounds.h"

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
    if (!(target > 0 && target < 1))
        return target >= 1 ? 1 : -1;
    // With no false accept the upper bound is 1 - 0.025^(1/n); start there
    // and settle on the exact bound.
    int n = std::max(1, static_cast<int>(std::ceil(std::log(0.025) / std::log1p(-target))) - 2);
    double lo = 0, hi = 1;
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

constexpr int kWidth = kDetPictureWidth, kHeight = kDetPictureHeight;
constexpr int kLeft = kDetPlotLeft, kRight = 32, kTop = 44, kBottom = kHeight - kDetAxisRow; // plot margins
constexpr rgb_colour kInk = {0, 0, 0}, kGrid = {222, 222, 222}, kMinorGrid = {242, 242, 242};
constexpr marker_shape kSeriesMarker[] = {MARKER_DISC, MARKER_SQUARE, MARKER_TRIANGLE, MARKER_DISC};

// A log-scale axis from 10^low to 10^0 (whole decades).
struct log_axis {
    int low;           // decade exponent at the axis start
    int from, to;      // pixel coordinates of 10^low and 10^0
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

void draw_axes(picture* p, const log_axis& x, const log_axis& y)
{
    for (int d = x.low; d <= 0; ++d) {
        const double v = std::pow(10.0, d);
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
    // More than two runs (two files compared) need room for a wrapped legend
    // line and a note line each under the plot, which keeps its place.
    const int extra = runs.size() > 2 ? 24 + 18 * static_cast<int>(runs.size() - 2) : 0;
    if (!picture_open(&p, kWidth, kHeight + extra) && warning)
        *warning = "no DejaVu Sans font (fonts-dejavu-core): the picture has no text";
    // The measured points: one per pass threshold; the plug-in's decision (a
    // match at any pass) is the operating point. A rate of 0 has no place on
    // a log scale: such a point stands at the rate's 95 % upper bound, an
    // open triangle pointing to the lower values it may have.
    struct placed {
        size_t run;
        det_point d;
        double far, frr; // where it stands
    };
    std::vector<placed> points;
    std::vector<std::string> not_drawn;
    for (size_t k = 0; k < runs.size(); ++k)
        for (const det_point& d : runs[k].points) {
            if (d.threshold < 1 || d.threshold > runs[k].levels)
                continue;
            if (d.impostor <= 0 || d.genuine <= 0) {
                not_drawn.push_back(runs[k].label + ": no " + (d.impostor <= 0 ? "impostor" : "genuine") +
                                    " attempts");
                break;
            }
            double lo = 0, far = d.far, frr = d.frr;
            if (far <= 0)
                clopper_pearson(0, d.impostor, &lo, &far);
            if (frr <= 0)
                clopper_pearson(0, d.genuine, &lo, &frr);
            points.push_back({k, d, far, frr});
        }
    std::vector<double> fars, frrs;
    for (const placed& q : points) {
        fars.push_back(q.far);
        frrs.push_back(q.frr);
    }
    const log_axis x{lowest_decade(fars), kLeft, kWidth - kRight};
    const log_axis y{lowest_decade(frrs), kHeight - kBottom, kTop};
    draw_axes(&p, x, y);
    picture_text(&p, kWidth / 2, 26, title, 16, kInk, ANCHOR_CENTRE, false);
    struct label_box {
        int left, right, top, base;
    };
    std::vector<label_box> boxes; // markers (with the ring) and labels placed so far
    for (const placed& q : points)
        boxes.push_back({x.at(q.far) - 12, x.at(q.far) + 12, y.at(q.frr) - 12, y.at(q.frr) + 12});
    std::vector<std::string> zero_notes(runs.size()); // per run, the labels of points at a bound
    bool bounded = false;
    for (size_t i = 0; i < points.size(); ++i) {
        const placed& q = points[i];
        const rgb_colour colour = kDetRunColours[q.run % 4];
        const int px = x.at(q.far), py = y.at(q.frr);
        const marker_shape shape = q.d.far <= 0   ? MARKER_OPEN_LEFT
                                   : q.d.frr <= 0 ? MARKER_OPEN_DOWN
                                                  : kSeriesMarker[q.run % 4];
        bounded = bounded || q.d.far <= 0 || q.d.frr <= 0;
        picture_marker(&p, px, py, shape, 5, colour);
        if (q.d.threshold == 1)
            picture_marker(&p, px, py, MARKER_RING, 11, kInk);
        // Thresholds of one run that land on the same spot share one label,
        // written with the last of them.
        const bool shared_with_next = i + 1 < points.size() && points[i + 1].run == q.run &&
                                      x.at(points[i + 1].far) == px && y.at(points[i + 1].frr) == py;
        if (shared_with_next)
            continue;
        int first = q.d.threshold;
        for (size_t j = i; j > 0 && points[j - 1].run == q.run && x.at(points[j - 1].far) == px &&
                           y.at(points[j - 1].frr) == py;
             --j)
            first = points[j - 1].d.threshold;
        // The label is the number of passes the threshold allows ("1-2"
        // for thresholds on one spot); the first run's labels go right of
        // their points, the others' left, where nothing was placed yet.
        const int levels = runs[q.run].levels;
        const std::string label = first == q.d.threshold ? std::to_string(levels + 1 - q.d.threshold)
                                                         : std::to_string(levels + 1 - q.d.threshold) + "-" +
                                                               std::to_string(levels + 1 - first);
        const int width = picture_text_width(&p, label, 13);
        // Tried in turn: the run's side, the other side, then each a line
        // further up or down; the first place clear of everything wins.
        const int sides[2] = {q.run == 0 ? px + 14 : px - 14 - width, q.run == 0 ? px - 14 - width : px + 14};
        const int shifts[7] = {0, -14, 14, -28, 28, -42, 42};
        int left = sides[0], base = py + 5;
        for (int t = 0; t < 14; ++t) {
            const int l = sides[t % 2], b = py + 5 + shifts[t / 2];
            bool clear = true;
            for (const label_box& x : boxes)
                clear = clear && (l + width < x.left || x.right < l || b < x.top || x.base < b - 14);
            if (clear) {
                left = l;
                base = b;
                break;
            }
        }
        boxes.push_back({left, left + width, base - 14, base});
        picture_text(&p, left, base, label, 13, colour, ANCHOR_LEFT, false);
        if (q.d.far <= 0 || q.d.frr <= 0)
            zero_notes[q.run] += (zero_notes[q.run].empty() ? "" : ", ") + label;
    }

    // Legend under the axis title: a marker per run, the ring, the open
    // triangles, and runs without attempts.
    int line = kHeight - kBottom + 72;
    int lx = kLeft;
    for (size_t k = 0; k < runs.size(); ++k) {
        picture_marker(&p, lx + 6, line - 5, kSeriesMarker[k % 4], 5, kDetRunColours[k % 4]);
        picture_text(&p, lx + 16, line, runs[k].label, 13, kInk, ANCHOR_LEFT, false);
        lx += 16 + picture_text_width(&p, runs[k].label, 13) + 24;
    }
    // The ring's entry goes on a line of its own when the runs' entries
    // leave no room for it (four runs compared).
    const std::string ring = "operating point (a match in any of the passes)";
    if (lx + 28 + picture_text_width(&p, ring, 13) > kWidth - 8) {
        line += 20;
        lx = kLeft;
    }
    picture_marker(&p, lx + 11, line - 5, MARKER_RING, 11, kInk);
    picture_text(&p, lx + 28, line, ring, 13, kInk, ANCHOR_LEFT, false);
    line += 20;
    picture_text(&p, kLeft, line, "beside each point: the passes an attempt may take to match", 12, kInk, ANCHOR_LEFT,
                 false);
    if (bounded) {
        line += 20;
        picture_marker(&p, kLeft + 6, line - 5, MARKER_OPEN_LEFT, 5, kInk);
        picture_text(&p, kLeft + 18, line,
                     "no false accept (pointing down: no false reject), drawn at the rate's 95 % upper bound:", 12,
                     kInk, ANCHOR_LEFT, false);
        for (size_t k = 0; k < runs.size(); ++k) {
            if (zero_notes[k].empty())
                continue;
            line += 17;
            const det_point& d = runs[k].points.front();
            picture_text(&p, kLeft + 18, line,
                         runs[k].label + ": " + zero_notes[k] + " (" + std::to_string(d.impostor) +
                             " impostor attempts, " + std::to_string(d.genuine) + " genuine)",
                         12, kInk, ANCHOR_LEFT, false);
        }
    }
    for (const std::string& text : not_drawn) {
        line += 19;
        picture_text(&p, kLeft, line, "not drawn: " + text, 12, kInk, ANCHOR_LEFT, false);
    }
    const int saved = picture_save(p, path);
    picture_close(&p);
    return saved;
}
