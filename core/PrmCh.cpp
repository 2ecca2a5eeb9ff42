#include "core/internal/PrmCh.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/internal/FastDCT.h"
#include "core/internal/QmfSynthesis.h"
#include "streamformat/CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "core/internal/Avx512Diagnostics.h"
#endif

namespace {
#if defined(__x86_64__)
// Samples n .. n+7 of the 32 bands as floats, band k's at in[8k .. 8k+7]: the conversion rounds
// as the plain static_cast does.
__attribute__((target("avx2"))) void BandSamplesAsFloats8(const CSubband* bands, int n, float* in) {
    for (int k = 0; k < 32; ++k)
        _mm256_storeu_ps(in + 8 * k, _mm256_cvtepi32_ps(_mm256_loadu_si256(
                                         reinterpret_cast<const __m256i*>(bands[k].pnSample + n))));
}

KTL_AVX512_CODE_BEGIN
// The same for samples n .. n+15, band k's at in[16k .. 16k+15].
__attribute__((target("avx512f"))) void BandSamplesAsFloats16(const CSubband* bands, int n, float* in) {
    for (int k = 0; k < 32; ++k)
        _mm512_storeu_ps(in + 16 * k, _mm512_cvtepi32_ps(_mm512_loadu_si512(bands[k].pnSample + n)));
}
KTL_AVX512_CODE_END
#endif
} // namespace

void CSubband::ClearADPCMHistory() {
    std::memset(nCore, 0, 4 * sizeof(int));
    std::memset(nX96, 0, 4 * sizeof(int));
}

CPrmCh::CPrmCh() {
    empty();
}

CPrmCh::~CPrmCh() {
    FreeHistory();
}

void CPrmCh::FreeHistory() {
    std::free(m_pHist32);
    std::free(m_pPartial32);
    std::free(m_pHist64);
    std::free(m_pPartial64);
    m_pHist32 = m_pPartial32 = m_pHist64 = m_pPartial64 = nullptr;
}

void CPrmCh::empty() {
    std::memset(m_nPCM, 0, sizeof m_nPCM);
    ClearADPCMHistory();
    m_nHistIndex = 0;
    FreeHistory();
}

void CPrmCh::ClearADPCMHistory() {
    for (CSubband& b : m_Subband)
        b.ClearADPCMHistory();
}

void CPrmCh::Mute(int band64) {
    if (band64 != 0)
        ClearQMFHistory(m_pHist64, m_pPartial64, 1024, 64);
    else
        ClearQMFHistory(m_pHist32, m_pPartial32, 512, 32);
    for (int k = 0; k < 32; ++k)
        m_Subband[k].Mute();
}

void CPrmCh::UpdateADPCMHistory(int bands, int n) {
    for (int k = 0; k < bands && k < 64; ++k)
        m_Subband[k].UpdateADPCMHistory(n);
}

bool CPrmCh::AllocResources4QMFHist(bool, bool band64) {
    void*& hist = band64 ? m_pHist64 : m_pHist32;
    void*& partial = band64 ? m_pPartial64 : m_pPartial32;
    if (hist != nullptr && partial != nullptr) return false;
    std::free(hist);
    std::free(partial);
    // On 64-byte boundaries: the synthesis reads them in 32-byte vectors, which must not straddle
    // cache lines, and where the heap happened to place them decided that before.
    const size_t histBytes = band64 ? 4096 : 2048, partialBytes = band64 ? 512 : 256;
    hist = std::aligned_alloc(64, histBytes);
    partial = std::aligned_alloc(64, partialBytes);
    if (hist == nullptr || partial == nullptr) throw std::bad_alloc();
    std::memset(hist, 0, histBytes);
    std::memset(partial, 0, partialBytes);
    return true;
}

void CPrmCh::ClearQMFHistory(void* history, void* partial, int historyCount, int partialCount) {
    if (history != nullptr) std::memset(history, 0, static_cast<size_t>(historyCount) * 4);
    if (partial != nullptr) std::memset(partial, 0, static_cast<size_t>(partialCount) * 8);
}

void CPrmCh::Input32(int n, int* x) const {
    for (int k = 0; k < 32; ++k)
        x[k] = m_Subband[k].pnSample[n];
}

void CPrmCh::Input64(bool coreOnly, int n, int* x) const {
    for (int k = 0; k < 32; ++k)
        x[k] = coreOnly ? m_Subband[k].nCore[n] : m_Subband[k].nCore[n] + m_Subband[k].nX96[n];
    for (int k = 32; k < 64; ++k)
        x[k] = coreOnly ? 0 : m_Subband[k].nX96[n];
}

void CPrmCh::SynthQMF_FastFloat(int first, int end, int* out, float* history, float* partial, float* window) {
    int x[32];
    float in[32];
    float y[32];
    int n = first;
    // Four blocks' transforms at once (a lane per block, each bit for bit the single transform),
    // then their synthesis steps in block order.
    typedef int IntLanes4 __attribute__((vector_size(16)));
#if defined(__x86_64__)
    // Where the 512-bit forms run, sixteen blocks at once first.
    if (UseAvx512Forms()) {
        for (; n + 16 <= end; n += 16) {
            FloatLanes16 in16[32];
            FloatLanes16 y16[32];
            BandSamplesAsFloats16(m_Subband, n, reinterpret_cast<float*>(in16));
            FastDCT32BandsLanes16(in16, y16);
            SynthesizeFloatBlocks32Lanes16(reinterpret_cast<const float*>(y16), history, partial,
                                           m_nHistIndex, window, out + 32 * (n - first));
        }
    }
    // Where the vector forms run, eight blocks at once in 256-bit lanes next.
    if (UseVectorForms()) {
        for (; n + 8 <= end; n += 8) {
            FloatLanes8 in8[32];
            FloatLanes8 y8[32];
            BandSamplesAsFloats8(m_Subband, n, reinterpret_cast<float*>(in8));
            FastDCT32BandsLanes8(in8, y8);
            SynthesizeFloatBlocks32Lanes8(reinterpret_cast<const float*>(y8), history, partial, m_nHistIndex,
                                          window, out + 32 * (n - first));
        }
    }
#endif
    for (; n + 4 <= end; n += 4) {
        FloatLanes4 in4[32];
        FloatLanes4 y4[32];
        for (int k = 0; k < 32; ++k) {
            IntLanes4 v;
            std::memcpy(&v, m_Subband[k].pnSample + n, sizeof v);
            in4[k] = __builtin_convertvector(v, FloatLanes4);
        }
        FastDCT32BandsLanes(in4, y4);
        for (int lane = 0; lane < 4; ++lane) {
            for (int k = 0; k < 32; ++k)
                y[k] = y4[k][lane];
            SynthesizeFloatBlock(32, y, history, partial, m_nHistIndex, window,
                                 out + 32 * (n + lane - first));
        }
    }
    for (; n < end; ++n) {
        Input32(n, x);
        for (int k = 0; k < 32; ++k)
            in[k] = static_cast<float>(x[k]);
        FastDCT32Bands(in, y);
        SynthesizeFloatBlock(32, y, history, partial, m_nHistIndex, window, out + 32 * (n - first));
    }
}

void CPrmCh::SynthQMF_FastFixed(int first, int end, int* out, int* history, int* partial, int* window,
                                int width) {
    const int s = width == 32 ? 4 : 0;
    const unsigned historyBits = width == 32 ? 32 : 24;
    int x[32];
    int y[32];
    int n = first;
    // The synthesis steps of `lanes` blocks from n on, in block order, whose transforms lie side
    // by side (entry k of block j at t[lanes k + j]).
    const auto synthesize = [&](const int* t, int lanes) {
        for (int lane = 0; lane < lanes; ++lane) {
            for (int k = 0; k < 32; ++k)
                y[k] = t[lanes * k + lane];
            SynthesizeFixedBlock(32, y, history, partial, m_nHistIndex, window, s, historyBits,
                                 out + 32 * (n + lane - first));
        }
    };
    // Where the vector forms run, several blocks' transforms at once (a lane per block, each bit
    // for bit the single transform; every band's samples are contiguous): eight in 32-bit lanes
    // where that form applies (width 24, inputs in its range), otherwise four.
    if (UseVectorForms()) {
        for (; s == 0 && n + 8 <= end; n += 8) {
            int x8[8 * 32];
            int y8[8 * 32];
            for (int k = 0; k < 32; ++k)
                std::memcpy(x8 + 8 * k, m_Subband[k].pnSample + n, 8 * sizeof(int));
            if (!m_pFixDCT32->FixedPointFastDCT32BandsLanes8(x8, y8)) break;
            SynthesizeFixedBlocks32Lanes8(y8, history, partial, m_nHistIndex, window, out + 32 * (n - first));
        }
        for (; n + 4 <= end; n += 4) {
            int x4[4 * 32];
            int y4[4 * 32];
            for (int k = 0; k < 32; ++k)
                for (int lane = 0; lane < 4; ++lane)
                    x4[4 * k + lane] =
                        static_cast<int>(static_cast<uint32_t>(m_Subband[k].pnSample[n + lane]) << s);
            m_pFixDCT32->FixedPointFastDCT32BandsLanes4(x4, y4);
            synthesize(y4, 4);
        }
    }
    for (; n < end; ++n) {
        Input32(n, x);
        for (int k = 0; k < 32; ++k)
            x[k] = static_cast<int>(static_cast<uint32_t>(x[k]) << s);
        m_pFixDCT32->FixedPointFastDCT32Bands(x, y);
        SynthesizeFixedBlock(32, y, history, partial, m_nHistIndex, window, s, historyBits,
                             out + 32 * (n - first));
    }
}

void CPrmCh::SynthQMF96k_FastFloat(bool coreOnly, int first, int end, int* out, float* history,
                                   float* partial, float* window) {
    int x[64];
    float in[64];
    float y[64];
    for (int n = first; n < end; ++n) {
        Input64(coreOnly, n, x);
        for (int k = 0; k < 64; ++k)
            in[k] = static_cast<float>(x[k]);
        FastDCT64Bands(in, y);
        SynthesizeFloatBlock(64, y, history, partial, m_nHistIndex, window, out + 64 * (n - first));
    }
}

void CPrmCh::SynthQMF96k_FastFixed(bool coreOnly, int first, int end, int* out, int* history, int* partial,
                                   int* window, int width) {
    const int s = width == 32 ? 5 : 0;
    const unsigned historyBits = width == 32 ? 32 : 24;
    int x[64];
    int y[64];
    for (int n = first; n < end; ++n) {
        Input64(coreOnly, n, x);
        for (int k = 0; k < 64; ++k)
            x[k] = static_cast<int>(static_cast<uint32_t>(x[k]) << s);
        m_pFixDCT64->FixedPointFastDCT64Bands(x, y);
        SynthesizeFixedBlock(64, y, history, partial, m_nHistIndex, window, s, historyBits,
                             out + 64 * (n - first));
    }
}
