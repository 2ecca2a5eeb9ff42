// A plain joining of the two bands of a split channel, written from the lattice alone, for
// the tests of the splitter and of the lossless encoder's full-rate check.
#pragma once

#include <cstdint>
#include <vector>

// The decoder's joining of one frame of n samples per band; history holds 7 values and is
// updated. Returns 2n full-rate samples.
struct Joiner {
    static constexpr int32_t a[8] = {6791313, -4430736, 2825313, -1696305, 904476, -393647, 122631, -20577};
    static constexpr int32_t b[8] = {-8204883, 6928550, -5074941, 3259333, -1788164, 785564, -245210, 41153};
    static constexpr int32_t s0 = -1228483, s1 = -5931642, s2 = 868669, s3 = 4194304;
    std::vector<int32_t> history = std::vector<int32_t>(7, 0);

    static int64_t R22(int64_t c, int64_t x) { return (c * x + (int64_t(1) << 21)) >> 22; }
    static int64_t R23(int64_t c, int64_t x) { return (c * x + (int64_t(1) << 22)) >> 23; }

    std::vector<int32_t> Join(const std::vector<int32_t>& band0, const std::vector<int32_t>& band1) {
        const int n = int(band0.size());
        std::vector<int64_t> X(band1.begin(), band1.end());
        std::vector<int64_t> Yall(size_t(n) + 8, 0); // Y[-8..n-1] at Yall[0..n+7]
        int64_t* Y = Yall.data() + 8;
        for (int j = 0; j < 7; ++j)
            Y[j - 7] = history[size_t(j)];
        for (int i = 0; i < n; ++i)
            Y[i] = band0[size_t(i)];
        for (int i = 0; i < n; ++i)
            Y[i] -= R22(s2, X[size_t(i)]);
        for (int i = 0; i < n; ++i)
            X[size_t(i)] -= R22(s1, Y[i]);
        for (int i = 0; i < n; ++i)
            Y[i] -= R22(s0, X[size_t(i)]);
        for (int i = 0; i < n; ++i)
            X[size_t(i)] -= Y[i]; // s3 is 1.0
        (void)s3;
        for (int k = 0; k < 8; ++k) {
            const int64_t A = a[7 - k], B = b[7 - k];
            for (int i = 0; i < n; ++i)
                Y[i - k] -= R23(A, X[size_t(i)]);
            for (int i = 0; i < n; ++i)
                X[size_t(i)] -= R23(B, Y[i - k]);
            for (int i = 0; i < n; ++i)
                Y[i - k] -= R23(A, X[size_t(i)]);
        }
        std::vector<int32_t> out(size_t(2 * n));
        for (int i = 0; i < n; ++i) {
            out[size_t(2 * i)] = int32_t(X[size_t(i)]);
            out[size_t(2 * i + 1)] = int32_t(Y[i - 7]);
        }
        for (int j = 0; j < 7; ++j)
            history[size_t(j)] = int32_t(Y[n - 7 + j]);
        return out;
    }
};
