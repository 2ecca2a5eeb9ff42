// A plain double-precision model of the decoder's synthesis filter bank, for the tests: the
// inverse transform as a direct sum and one channel's bank step by step.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "lbr/internal/LbrDecSynthesis.h"
#include "lbr/internal/LbrTables.h"

namespace lbrdecplain {

constexpr double kPi = std::numbers::pi;

// Plain inverse transform: y[i] = 4 sqrt(s / 2Mr) sum X[k] cos(pi/Mr (i + 1/2 + Mr/2)(k + 1/2)).
inline std::vector<double> plainInverse(const std::vector<double>& X, int mr, double s) {
    std::vector<double> y(2 * mr);
    for (int i = 0; i < 2 * mr; ++i) {
        double sum = 0;
        for (int k = 0; k < mr; ++k)
            sum += X[k] * std::cos(kPi / mr * (i + 0.5 + mr / 2.0) * (k + 0.5));
        y[i] = 4.0 * std::sqrt(s / (2.0 * mr)) * sum;
    }
    return y;
}

// A plain model of one channel of the bank, in double precision.
struct PlainBank {
    PlainBank(int subbands, int ratio)
        : nSub(subbands), r(ratio), mr(4 * subbands * ratio), overlap(mr), previous(4 * subbands) {}
    std::vector<double> half(const std::vector<float>& residual, int h) {
        std::vector<double> X(mr, 0.0);
        for (int sb = 0; sb < nSub; ++sb) {
            double p[8];
            for (int i = 0; i < 4; ++i)
                p[i] = previous[4 * sb + i] * lbrdec_ShortWin[i];
            for (int j = 0; j < 4; ++j)
                p[4 + j] = residual[8 * sb + h + j] * lbrdec_ShortWin[3 - j];
            for (int k = 0; k < 4; ++k) {
                double sum = 0;
                for (int n = 0; n < 8; ++n)
                    sum += p[n] * std::cos(kPi / 4 * (n + 2.5) * (k + 0.5));
                X[4 * sb + k] = sum / std::sqrt(8.0);
            }
            for (int j = 0; j < 4; ++j)
                previous[4 * sb + j] = residual[8 * sb + h + j];
        }
        const double c1 = (1 - std::cos(kPi / 8)) / 2, c2 = (1 - std::cos(3 * kPi / 8)) / 2;
        for (int j = 12; j <= nSub - 2; ++j) {
            const double a = X[4 * j + 2], b = X[4 * j + 3], c = X[4 * j + 4], d = X[4 * j + 5];
            X[4 * j + 2] = a + c1 * (d - a);
            X[4 * j + 5] = d - c1 * (a + d);
            X[4 * j + 3] = b + c2 * (c - b);
            X[4 * j + 4] = c - c2 * (b + c);
        }
        const std::vector<double> y = plainInverse(X, mr, r);
        std::vector<double> out(mr);
        if (768 % mr != 0) {
            // A length the 768-point window does not divide: the window of the rule at mr points,
            // rising w[i], falling w[mr - 1 - i].
            for (int i = 0; i < mr; ++i) {
                out[i] = y[i] * window(i, mr) + overlap[i];
                overlap[i] = y[mr + i] * window(mr - 1 - i, mr);
            }
            return out;
        }
        const int t = 768 / mr;
        for (int i = 0; i < mr; ++i) {
            out[i] = y[i] * lbrdec_LongWin[i * t] + overlap[i];
            overlap[i] = y[mr + i] * lbrdec_LongWin[768 - t - i * t];
        }
        return out;
    }
    // The long window's rule at `points` points: sqrt(H((i + 1/2) / points)), H the normalised
    // integral of sin^5,
    // H(x) = 1/2 - 15/16 c + 5/8 c^3 - 3/16 c^5 with c = cos(pi x).
    static double window(int i, int points) {
        const double c = std::cos(kPi * (i + 0.5) / points);
        return std::sqrt(0.5 - 15.0 / 16 * c + 5.0 / 8 * c * c * c - 3.0 / 16 * c * c * c * c * c);
    }
    int nSub, r, mr;
    std::vector<double> overlap, previous;
};

} // namespace lbrdecplain
