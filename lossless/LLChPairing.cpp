// Channel pairing: correlation-ordered pairs and joint-difference channels.
#include "lossless/internal/LLChPairing.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "streamformat/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lossless/LLObjEncEngine.h"

#if defined(__x86_64__)
namespace {

// The four running sums of a correlation entry as the four lanes of one vector: lane m takes
// the products of samples j + m in turn, each lane the plain loop's conversion, multiplication
// and addition in its order, so the same sums. Returns the samples taken (a multiple of four).
__attribute__((target("avx2"))) unsigned CorrelationLanesAvx2(const int* a, const int* b, unsigned L,
                                                              double s[4]) {
    __m256d acc = _mm256_setzero_pd();
    unsigned j = 0;
    for (; j + 4 <= L; j += 4) {
        const __m256d va = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
        const __m256d vb = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(va, vb));
    }
    _mm256_storeu_pd(s, acc);
    return j;
}

} // namespace
#endif

LLPairing EstOptChPairs(const int* const* x, unsigned n, unsigned L) {
    // Correlation matrix, each entry summed in double (four running sums over the samples in
    // turn, then added in a fixed order) and kept as float.
    std::vector<float> c(static_cast<size_t>(n) * n, 0.0f);
    for (unsigned r = 0; r < n; ++r) {
        for (unsigned e = r; e < n; ++e) {
            const int* a = x[r];
            const int* b = x[e];
            double s[4] = {};
            unsigned j = 0;
#if defined(__x86_64__)
            if (UseVectorForms()) j = CorrelationLanesAvx2(a, b, L, s);
#endif
            for (; j + 4 <= L; j += 4)
                for (unsigned m = 0; m < 4; ++m)
                    s[m] += static_cast<double>(a[j + m]) * static_cast<double>(b[j + m]);
            for (; j < L; ++j)
                s[0] += static_cast<double>(a[j]) * static_cast<double>(b[j]);
            const double sum = (s[0] + s[1]) + (s[2] + s[3]);
            c[r * n + e] = static_cast<float>(L ? sum / L : 0.0);
        }
        if (c[r * n + r] == 0.0f) c[r * n + r] = 0.001f;
    }
    auto energy = [&](unsigned r) { return c[r * n + r]; };

    struct Candidate {
        unsigned r, e;
        double corr;
    };
    std::vector<Candidate> cand;
    for (unsigned r = 0; r < n; ++r)
        for (unsigned e = r + 1; e < n; ++e)
            cand.push_back(
                {r, e, std::fabs(c[r * n + e]) / std::sqrt(static_cast<double>(energy(r)) * energy(e))});
    std::stable_sort(cand.begin(), cand.end(),
                     [](const Candidate& a, const Candidate& b) { return a.corr > b.corr; });

    LLPairing out;
    std::vector<bool> placed(n, false);
    for (unsigned p = 0; p < n / 2; ++p) {
        for (const Candidate& k : cand) {
            if (placed[k.r] || placed[k.e]) continue;
            placed[k.r] = placed[k.e] = true;
            unsigned first = k.r, second = k.e;
            if (energy(k.e) < energy(k.r) || energy(k.e) == energy(k.r))
                std::swap(first, second); // smaller energy first; on a tie the larger index
            out.order.push_back(first);
            out.order.push_back(second);
            const double q = std::floor(
                8.0 * c[std::min(first, second) * n + std::max(first, second)] / energy(first) + 0.5);
            out.coef.push_back(static_cast<int>(std::clamp(q, -64.0, 63.0)));
            break;
        }
    }
    for (unsigned r = 0; r < n; ++r)
        if (!placed[r]) out.order.push_back(r);
    return out;
}

bool GenerateJointDiffResidual(const int* first, const int* second, int coef, unsigned shift, int* out,
                               unsigned L) {
    const int64_t round = shift ? int64_t{1} << (shift - 1) : 0;
    for (unsigned j = 0; j < L; ++j) {
        const int64_t d = second[j] - ((static_cast<int64_t>(coef) * first[j] + round) >> shift);
        if (d < kLLSampleMin || d > kLLSampleMax) return false;
        out[j] = static_cast<int>(d);
    }
    return true;
}

void CLLObjEncEngine::JoinChannels() {
    const unsigned n = m_nNumCh, L = m_Setup.frameLength;
    std::vector<const int*> ptr(n);
    for (unsigned c = 0; c < n; ++c)
        ptr[c] = m_In[c].data();
    const LLPairing pairing = ::EstOptChPairs(ptr.data(), n, L);
    m_ChOrder = pairing.order;
    m_PairCoef = pairing.coef;
    m_JointCapable.assign(n / 2, true);
    for (unsigned p = 0; p < n; ++p)
        m_Slot[p] = m_In[m_ChOrder[p]];
    for (unsigned q = 0; q < n / 2; ++q) {
        std::vector<int>& joint = m_Slot[n + q];
        joint.assign(L, 0);
        if (!GenerateJointDiffResidual(m_Slot[2 * q].data(), m_Slot[2 * q + 1].data(), m_PairCoef[q], 3,
                                       joint.data(), L))
            m_JointCapable[q] = false;
    }
}
