// Least-squares gains of one decoded channel against the channels it may be made of, for the
// tests that check a down-mix by what it really outputs rather than by its coefficients.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace lstest {

// Gains g minimising sum over s of (y(s) - sum over i of g[i] x(i, s))^2, for n regressors over
// len samples: the normal equations solved by Gaussian elimination with partial pivoting. A
// regressor that is silent throughout gets gain 0. x(i, s) and y(s) return doubles.
template <class X, class Y>
std::vector<double> LeastSquaresGains(size_t n, size_t len, const X& x, const Y& y) {
    std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0.0));
    for (size_t s = 0; s < len; ++s)
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j)
                a[i][j] += x(i, s) * x(j, s);
            a[i][n] += x(i, s) * y(s);
        }
    for (size_t i = 0; i < n; ++i) {
        size_t p = i;
        for (size_t r = i + 1; r < n; ++r)
            if (std::fabs(a[r][i]) > std::fabs(a[p][i])) p = r;
        std::swap(a[i], a[p]);
        for (size_t r = 0; r < n; ++r) {
            if (r == i || a[i][i] == 0.0) continue;
            const double f = a[r][i] / a[i][i];
            for (size_t k = i; k <= n; ++k)
                a[r][k] -= f * a[i][k];
        }
    }
    std::vector<double> g(n);
    for (size_t i = 0; i < n; ++i)
        g[i] = a[i][i] == 0.0 ? 0.0 : a[i][n] / a[i][i];
    return g;
}

} // namespace lstest
