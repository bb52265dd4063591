// Singular value decomposition (LINPACK DSVDC with U and V), with the
// algorithm's negligibility tests and fast square roots.
#include "image/svd.h"

#include "base/fast_approx.h"

namespace {

constexpr double kTiny = 1e-30;
constexpr int32_t kMaxIterations = 60;

bool nonzero(double x) { return (x < 0.0 ? -x : x) > kTiny; }
double absd(double x) { return x < 0.0 ? -x : x; }
double sign_of(double magnitude, double sign) { return sign >= 0.0 ? absd(magnitude) : -absd(magnitude); }
double maxd(double a, double b) { return a > b ? a : b; }

// Square root through the single-precision fast inverse square root.
double fast_root(double x) { return static_cast<double>(fast_sqrt(static_cast<float>(x))); }

// Column-major view with LINPACK's 1-based indices over a row-major matrix.
struct matrix_view {
    double* base;
    int32_t cols;
    double& operator()(int32_t i, int32_t j) const { return base[(i - 1) * cols + (j - 1)]; }
};

// Householder step on column j with the reflection held in column l, rows
// from..last: column j -= (column l . column j / m(pivot, l)) column l.
void reflect_column(const matrix_view& m, int32_t from, int32_t last, int32_t l, int32_t j, int32_t pivot)
{
    double dot = 0.0;
    for (int32_t i = from; i <= last; ++i)
        dot += m(i, l) * m(i, j);
    const double t = -dot / m(pivot, l);
    for (int32_t i = from; i <= last; ++i)
        m(i, j) += t * m(i, l);
}

// Plane rotation of columns k and l over rows 1..count: x' = c x + s y,
// y' = c y - s x.
void rotate_columns(const matrix_view& m, int32_t count, int32_t k, int32_t l, double c, double s)
{
    for (int32_t i = 1; i <= count; ++i) {
        const double t = c * m(i, k) + s * m(i, l);
        m(i, l) = c * m(i, l) - s * m(i, k);
        m(i, k) = t;
    }
}

void swap_columns(const matrix_view& m, int32_t count, int32_t k, int32_t l)
{
    for (int32_t i = 1; i <= count; ++i) {
        const double t = m(i, k);
        m(i, k) = m(i, l);
        m(i, l) = t;
    }
}

// The rotation of givens_rotation on scalars: (f, g) becomes (r, z).
void rotation(double& f, double& g, double& c, double& s)
{
    double ab[2] = {f, g};
    double cs[2];
    givens_rotation(ab, cs);
    f = ab[0];
    g = ab[1];
    c = cs[0];
    s = cs[1];
}

// State of the bidiagonal form during the iteration: s (diagonal), e
// (superdiagonal), both 1-based.
struct bidiagonal {
    double* s;
    double* e;
    matrix_view u;
    matrix_view v;
    int32_t rows; // LINPACK's n
    int32_t cols; // LINPACK's p
};

// Householder reduction to bidiagonal form; U and V receive the reflections.
void reduce(const matrix_view& x, bidiagonal& b, double* work, int32_t nct, int32_t nrt)
{
    const int32_t n = b.rows;
    const int32_t p = b.cols;
    double* s = b.s;
    double* e = b.e;
    const int32_t lu = nct > nrt ? nct : nrt;
    for (int32_t l = 1; l <= lu; ++l) {
        const int32_t lp1 = l + 1;
        if (l <= nct) {
            double sum = 0.0;
            for (int32_t i = l; i <= n; ++i)
                sum += x(i, l) * x(i, l);
            s[l] = fast_root(sum);
            if (nonzero(s[l])) {
                if (nonzero(x(l, l)))
                    s[l] = sign_of(s[l], x(l, l));
                const double scale = 1.0 / s[l];
                for (int32_t i = l; i <= n; ++i)
                    x(i, l) *= scale;
                x(l, l) = 1.0 + x(l, l);
            }
            s[l] = -s[l];
        }
        for (int32_t j = lp1; j <= p; ++j) {
            if (l <= nct && nonzero(s[l]))
                reflect_column(x, l, n, l, j, l);
            e[j] = x(l, j);
        }
        if (l <= nct)
            for (int32_t i = l; i <= n; ++i)
                b.u(i, l) = x(i, l);
        if (l > nrt)
            continue;
        double sum = 0.0;
        for (int32_t i = lp1; i <= p; ++i)
            sum += e[i] * e[i];
        e[l] = fast_root(sum);
        if (nonzero(e[l])) {
            if (nonzero(e[lp1]))
                e[l] = sign_of(e[l], e[lp1]);
            const double scale = 1.0 / e[l];
            for (int32_t i = lp1; i <= p; ++i)
                e[i] *= scale;
            e[lp1] = 1.0 + e[lp1];
        }
        e[l] = -e[l];
        if (lp1 <= n && nonzero(e[l])) {
            for (int32_t i = lp1; i <= n; ++i)
                work[i] = 0.0;
            for (int32_t j = lp1; j <= p; ++j)
                for (int32_t i = lp1; i <= n; ++i)
                    work[i] += e[j] * x(i, j);
            for (int32_t j = lp1; j <= p; ++j) {
                const double t = -e[j] / e[lp1];
                for (int32_t i = lp1; i <= n; ++i)
                    x(i, j) += t * work[i];
            }
        }
        for (int32_t i = lp1; i <= p; ++i)
            b.v(i, l) = e[i];
    }
}

// U and V from the stored reflections.
void build_u_v(bidiagonal& b, int32_t nct, int32_t nrt)
{
    const int32_t n = b.rows;
    const int32_t p = b.cols;
    const matrix_view& u = b.u;
    const matrix_view& v = b.v;
    for (int32_t j = nct + 1; j <= n; ++j) {
        for (int32_t i = 1; i <= n; ++i)
            u(i, j) = 0.0;
        u(j, j) = 1.0;
    }
    for (int32_t l = nct; l >= 1; --l) {
        if (nonzero(b.s[l])) {
            for (int32_t j = l + 1; j <= n; ++j)
                reflect_column(u, l, n, l, j, l);
            for (int32_t i = l; i <= n; ++i)
                u(i, l) = -u(i, l);
            u(l, l) = 1.0 + u(l, l);
            for (int32_t i = 1; i < l; ++i)
                u(i, l) = 0.0;
        } else {
            for (int32_t i = 1; i <= n; ++i)
                u(i, l) = 0.0;
            u(l, l) = 1.0;
        }
    }
    for (int32_t l = p; l >= 1; --l) {
        const int32_t lp1 = l + 1;
        if (l <= nrt && nonzero(b.e[l]))
            for (int32_t j = lp1; j <= p; ++j)
                reflect_column(v, lp1, p, l, j, lp1);
        for (int32_t i = 1; i <= p; ++i)
            v(i, l) = 0.0;
        v(l, l) = 1.0;
    }
}

// Deflates a negligible s(m) by rotations from the right.
void deflate_last(bidiagonal& b, int32_t l, int32_t m)
{
    double f = b.e[m - 1];
    b.e[m - 1] = 0.0;
    for (int32_t k = m - 1; k >= l; --k) {
        double t1 = b.s[k];
        double cs, sn;
        rotation(t1, f, cs, sn);
        b.s[k] = t1;
        if (k != l) {
            f = -sn * b.e[k - 1];
            b.e[k - 1] = cs * b.e[k - 1];
        }
        rotate_columns(b.v, b.cols, k, m, cs, sn);
    }
}

// Splits at a negligible s(l - 1) by rotations from the left.
void split_at(bidiagonal& b, int32_t l, int32_t m)
{
    double f = b.e[l - 1];
    b.e[l - 1] = 0.0;
    for (int32_t k = l; k <= m; ++k) {
        double t1 = b.s[k];
        double cs, sn;
        rotation(t1, f, cs, sn);
        b.s[k] = t1;
        f = -sn * b.e[k];
        b.e[k] = cs * b.e[k];
        // With more columns than rows, s(rows + 1) has no left singular
        // vector: U has only `rows` columns.
        if (k <= b.rows)
            rotate_columns(b.u, b.rows, k, l - 1, cs, sn);
    }
}

// One implicit-shift QR step on the block l..m.
void qr_step(bidiagonal& b, int32_t l, int32_t m)
{
    double* s = b.s;
    double* e = b.e;
    const double scale = maxd(maxd(maxd(maxd(absd(s[m]), absd(s[m - 1])), absd(e[m - 1])), absd(s[l])), absd(e[l]));
    const double sm = s[m] / scale;
    const double smm1 = s[m - 1] / scale;
    const double emm1 = e[m - 1] / scale;
    const double sl = s[l] / scale;
    const double el = e[l] / scale;
    const double bb = ((smm1 + sm) * (smm1 - sm) + emm1 * emm1) / 2.0;
    const double c = (sm * emm1) * (sm * emm1);
    double shift = 0.0;
    if (nonzero(bb) || nonzero(c)) {
        shift = fast_root(bb * bb + c);
        if (bb < 0.0)
            shift = -shift;
        shift = c / (bb + shift);
    }
    double f = (sl + sm) * (sl - sm) + shift;
    double g = sl * el;
    for (int32_t k = l; k < m; ++k) {
        double cs, sn;
        rotation(f, g, cs, sn);
        if (k != l)
            e[k - 1] = f;
        f = cs * s[k] + sn * e[k];
        e[k] = cs * e[k] - sn * s[k];
        g = sn * s[k + 1];
        s[k + 1] = cs * s[k + 1];
        rotate_columns(b.v, b.cols, k, k + 1, cs, sn);
        rotation(f, g, cs, sn);
        s[k] = f;
        f = cs * e[k] + sn * s[k + 1];
        s[k + 1] = -sn * e[k] + cs * s[k + 1];
        g = sn * e[k + 1];
        e[k + 1] = cs * e[k + 1];
        if (k < b.rows)
            rotate_columns(b.u, b.rows, k, k + 1, cs, sn);
    }
    e[m - 1] = f;
}

// A converged s(l): made non-negative, then moved down past smaller values.
void settle(bidiagonal& b, int32_t l, int32_t last)
{
    if (b.s[l] < 0.0) {
        b.s[l] = -b.s[l];
        for (int32_t i = 1; i <= b.cols; ++i)
            b.v(i, l) = -b.v(i, l);
    }
    while (l != last && b.s[l] < b.s[l + 1]) {
        const double t = b.s[l];
        b.s[l] = b.s[l + 1];
        b.s[l + 1] = t;
        if (l < b.cols)
            swap_columns(b.v, b.cols, l, l + 1);
        if (l < b.rows)
            swap_columns(b.u, b.rows, l, l + 1);
        ++l;
    }
}

// Runs the QR iteration; false when a singular value does not converge.
bool iterate(bidiagonal& b, int32_t order, double eps)
{
    double* s = b.s;
    double* e = b.e;
    int32_t m = order;
    int32_t iterations_left = kMaxIterations;
    while (m != 0) {
        if (iterations_left == 0)
            return false;
        // Largest l below m with a negligible e(l) (0 when none).
        int32_t l = m - 1;
        for (; l > 0; --l) {
            if (absd(e[l]) <= eps * (absd(s[l]) + absd(s[l + 1]))) {
                e[l] = 0.0;
                break;
            }
        }
        int32_t kase;
        if (l == m - 1) {
            kase = 4;
        } else {
            int32_t ls = m;
            for (; ls > l; --ls) {
                double test = 0.0;
                if (ls != m)
                    test += absd(e[ls]);
                if (ls != l + 1)
                    test += absd(e[ls - 1]);
                if (absd(s[ls]) <= eps * test) {
                    s[ls] = 0.0;
                    break;
                }
            }
            if (ls == l) {
                kase = 3;
            } else if (ls == m) {
                kase = 1;
            } else {
                kase = 2;
                l = ls;
            }
        }
        ++l;
        switch (kase) {
        case 1:
            deflate_last(b, l, m);
            break;
        case 2:
            split_at(b, l, m);
            break;
        case 3:
            qr_step(b, l, m);
            --iterations_left;
            break;
        default:
            settle(b, l, order);
            iterations_left = kMaxIterations;
            --m;
            break;
        }
    }
    return true;
}

} // namespace

void givens_rotation(double* ab, double* cs)
{
    const double a = ab[0];
    const double b = ab[1];
    const double scale = absd(a) + absd(b);
    double r = 0.0;
    double z = 0.0;
    double c = 1.0;
    double s = 0.0;
    // A radius that underflows single precision is treated like a zero pair:
    // dividing by it would give infinities.
    if (!(scale < kTiny))
        r = fast_root(a * a + b * b);
    if (r != 0.0) {
        const double roe = absd(a) > absd(b) ? a : b;
        if (roe < 0.0)
            r = -r;
        c = a / r;
        s = b / r;
        if (absd(a) > absd(b))
            z = s;
        else
            z = nonzero(c) ? 1.0 / c : 1.0;
    }
    ab[0] = r;
    ab[1] = z;
    cs[0] = c;
    cs[1] = s;
}

void svd_pack_result(double* a, const double* e, const double* s, double* v, int32_t m, int32_t n)
{
    for (int32_t i = 0; i < m * n; ++i)
        a[i] = 0.0;
    const int32_t diagonal = m < n ? m : n;
    for (int32_t i = 0; i < diagonal; ++i)
        a[i * n + i] = s[i];
    const int32_t upper = m < n - 1 ? m : n - 1;
    for (int32_t i = 0; i < upper; ++i)
        a[i * n + i + 1] = e[i];
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = i + 1; j < n; ++j) {
            const double t = v[i * n + j];
            v[i * n + j] = v[j * n + i];
            v[j * n + i] = t;
        }
    }
}

int32_t svd_decompose(double* a, int32_t m, int32_t n, double* u, double* v, double eps)
{
    if (a == nullptr || u == nullptr || v == nullptr || m < 1 || n < 1 || m > kSvdMaxDim || n > kSvdMaxDim)
        return -2;
    // 1-based, with room for s(min(m + 1, n)) and e(n).
    double s[kSvdMaxDim + 2] = {};
    double e[kSvdMaxDim + 2] = {};
    double work[kSvdMaxDim + 2] = {};
    for (int32_t i = 0; i < m * m; ++i)
        u[i] = 0.0;
    for (int32_t i = 0; i < n * n; ++i)
        v[i] = 0.0;

    const matrix_view x{a, n};
    bidiagonal b{s, e, matrix_view{u, m}, matrix_view{v, n}, m, n};
    const int32_t nct = m - 1 < n ? m - 1 : n;
    const int32_t nrt_min = n - 2 < m ? n - 2 : m;
    const int32_t nrt = nrt_min > 0 ? nrt_min : 0;
    reduce(x, b, work, nct, nrt);

    // The bidiagonal matrix of order `order`.
    const int32_t order = n < m + 1 ? n : m + 1;
    if (nct < n)
        s[nct + 1] = x(nct + 1, nct + 1);
    if (m < order)
        s[order] = 0.0;
    if (nrt + 1 < order)
        e[nrt + 1] = x(nrt + 1, order);
    e[order] = 0.0;
    build_u_v(b, nct, nrt);

    const bool converged = iterate(b, order, eps);
    svd_pack_result(a, e + 1, s + 1, v, m, n);
    return converged ? nrt : -1;
}
