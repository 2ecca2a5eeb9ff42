/*
 * Finds and fetches vectors in a fixed codebook held as one flat float array. The constructor
 * expands a built-in table, chosen by name, into scaled floats and can add a table of stems, each
 * standing for an equal run of consecutive codebook entries. Search picks the nearest stem, then
 * the nearest entry within that stem's run, so it is quick but may miss the closest entry of the
 * whole table. LookUp turns such an index back into values. Where the sizes allow, lane-major
 * copies let the AVX2 path take eight distances at a time.
 */
#include "core/internal/VQ.h"

#include <cstdio>
#include <cstring>

#include "core/CoreReport.h"
#include "streamformat/CpuFeatures.h"
#include "streamformat/AlignedMem.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const int nHIF_IBSize = 1024;
const int nHIF_IBVectDim = 32;
const int nLPC_QBSize = 4096;
const int nLPC_QBVectDim = 4;

namespace {

// Does not return, so callers can use it as a guard and rely on the tested condition afterwards.
[[noreturn]] void Fail(const char* what, int value) {
    corereport::Say("%s %d\n", what, value);
    corereport::Fail("RunTimeError");
}

constexpr int kLanes = 8;

// count vectors of dim values (count a multiple of 8) in lane-major blocks of eight, in new
// aligned memory.
float* LaneMajorCopy(const float* rows, int count, int dim) {
    float* t = static_cast<float*>(ktl_aligned_malloc(unsigned(count * dim * sizeof(float))));
    // Value k of eight neighbouring vectors ends up in eight adjacent floats. With dim 4, value 2
    // of vector 9 goes to ((1 * 4) + 2) * 8 + 1 = 49.
    for (int j = 0; j < count; ++j)
        for (int k = 0; k < dim; ++k)
            t[((j / kLanes) * dim + k) * kLanes + j % kLanes] = rows[j * dim + k];
    return t;
}

} // namespace

float* InitHIF_IBTable() {
    const int count = nHIF_IBSize * nHIF_IBVectDim;
    float* t = static_cast<float*>(ktl_aligned_malloc(unsigned(count * sizeof(float))));
    // Each raw value is divided by 16, so 24 becomes 1.5.
    for (int i = 0; i < count; ++i)
        t[i] = float(UnpackSignedByte(kHIF_IBCodebook, i) * (1.0 / 16.0));
    return t;
}

float* InitLPC_QBTable() {
    const int count = nLPC_QBSize * nLPC_QBVectDim;
    float* t = static_cast<float*>(ktl_aligned_malloc(unsigned(count * sizeof(float))));
    for (int i = 0; i < count; ++i)
        t[i] = float(kLPC_QBCodebook[i] * (1.0 / 8192.0));
    return t;
}

CVQ<float>::CVQ(const char* name, const struct_VQStemTableInit* stems) {
    nReserved = 0;
    // This must come before the stem handling, because it sets nTableSize, which the group size
    // below is derived from.
    pCodebook = InitTable(name, nTableSize);
    if (stems != nullptr) pStems = InitStemTable(stems, nStems);
    // Both counts must be multiples of 8: the stems to fill whole blocks, and the group so that
    // each stem's run starts on a block boundary. Testing pStems first also keeps the division
    // away from an unset stem count.
    if (pStems != nullptr && nStems % 8 == 0 && (nTableSize / nStems) % 8 == 0) {
        pStemLanes = LaneMajorCopy(pStems, nStems, nDim);
        pCodebookLanes = LaneMajorCopy(pCodebook, nTableSize, nDim);
    }
}

CVQ<float>::~CVQ() {
    ktl_aligned_free(pCodebook);
    ktl_aligned_free(pStems);
    ktl_aligned_free(pStemLanes);
    ktl_aligned_free(pCodebookLanes);
}

float* CVQ<float>::InitTable(const char* name, int& size) {
    // Only the first eight characters are compared, so longer names with this prefix match too; a
    // null or any other name selects the LPC_QB table.
    if (name != nullptr && std::strncmp(name, "HIF_IB16", 8) == 0) {
        size = nHIF_IBSize;
        nDim = nHIF_IBVectDim;
        return InitHIF_IBTable();
    }
    size = nLPC_QBSize;
    nDim = nLPC_QBVectDim;
    return InitLPC_QBTable();
}

float* CVQ<float>::InitStemTable(const struct_VQStemTableInit* init, int& stemCount) {
    stemCount = 1 << init->nLog2Stems;
    // This overwrites the width set by InitTable, and all later offsets into the codebook use it,
    // so the stem table must have the codebook's dimension.
    nDim = init->nDim;
    const int count = stemCount * nDim;
    // An nShift of 13, for example, scales by 1/8192.
    const double scale = 1.0 / double(1 << init->nShift);
    float* t = static_cast<float*>(ktl_aligned_malloc(unsigned(count * sizeof(float))));
    for (int i = 0; i < count; ++i) {
        const int v = init->nPacking == 2 ? UnpackSignedByte(init->pData, i) : init->pData[i];
        t[i] = float(v * scale);
    }
    return t;
}

namespace {

// Index of the first of `count` distances that is strictly smaller than all before it and
// than 1e11; 0 when none is.
int FirstSmallest(const float* dist, int count) {
    int best = 0;
    float bestDist = 1e11f;
    for (int j = 0; j < count; ++j)
        if (dist[j] < bestDist) {
            bestDist = dist[j];
            best = j;
        }
    return best;
}

// Index of the first of `count` vectors (D apart from `first`) with the strictly smallest
// distance to x over n values; 0 when none compares smaller than 1e11.
int NearestOf(const float* x, int n, const float* first, int count, int dim) {
    int best = 0;
    float bestDist = 1e11f;
    for (int j = 0; j < count; ++j) {
        // The stride is the full dim even when n is shorter, so a short x is matched on its
        // leading values only.
        const float* v = first + j * dim;
        float d = 0.0f;
        for (int k = 0; k < n; ++k)
            d += (x[k] - v[k]) * (x[k] - v[k]);
        if (d < bestDist) {
            bestDist = d;
            best = j;
        }
    }
    return best;
}

#if defined(__x86_64__)
// NearestOf over `count` vectors (a multiple of 8, at most 64) of lane-major blocks: eight
// distances at a time, each lane subtracting, squaring and adding in single precision from value
// 0 up exactly as the plain loop does, then the same first-smallest choice.
__attribute__((target("avx2"))) int NearestOfLanes(const float* x, int n, const float* blocks, int count,
                                                   int dim) {
    alignas(32) float dist[64];
    for (int b = 0; b < count / kLanes; ++b) {
        const float* v = blocks + b * dim * kLanes;
        __m256 d = _mm256_setzero_ps();
        for (int k = 0; k < n; ++k) {
            const __m256 diff = _mm256_sub_ps(_mm256_set1_ps(x[k]), _mm256_loadu_ps(v + k * kLanes));
            // Multiply and add stay separate because a fused form would round once instead of
            // twice and could pick a different index from the plain loop.
            d = _mm256_add_ps(d, _mm256_mul_ps(diff, diff));
        }
        _mm256_store_ps(dist + b * kLanes, d);
    }
    return FirstSmallest(dist, count);
}
#endif

} // namespace

int CVQ<float>::Search(const float* x, int n) const {
    if (pStems == nullptr) Fail("CVQ::Search: the codebook has no stem table; stems:", nStems);
    if (n < 1 || n > nDim) Fail("CVQ::Search: vector length outside the codebook's dimension:", n);
    // With 4096 entries and 64 stems a group is 64 entries; stem 3 then covers 192 to 255, and j =
    // 5 inside it returns 197.
    const int group = nTableSize / nStems;
#if defined(__x86_64__)
    // The limit of 64 is the size of the distance array in NearestOfLanes. pCodebookLanes needs no
    // test, as the constructor fills both copies together.
    if (pStemLanes != nullptr && nStems <= 64 && group <= 64 && UseVectorForms()) {
        const int s = NearestOfLanes(x, n, pStemLanes, nStems, nDim);
        const int j = NearestOfLanes(x, n, pCodebookLanes + s * group * nDim, group, nDim);
        return s * group + j;
    }
#endif
    const int s = NearestOf(x, n, pStems, nStems, nDim);
    const int j = NearestOf(x, n, pCodebook + s * group * nDim, group, nDim);
    return s * group + j;
}

int CVQ<float>::LookUp(int index, float* out, int n) const {
    if (index < 0 || index >= nTableSize) Fail("CVQ::LookUp: index outside the codebook:", index);
    if (n < 0 || n > nDim) Fail("CVQ::LookUp: vector length outside the codebook's dimension:", n);
    // Copies just the first n values of the entry; out must have room for them, and n = 0 writes
    // nothing.
    std::memcpy(out, pCodebook + index * nDim, size_t(n) * sizeof(float));
    return 1;
}

void CVQ<float>::ShowVector(const float* v) const {
    for (int k = 0; k < nDim; ++k)
        corereport::Say("%g ", double(v[k]));
    corereport::Say("\n");
}

void CVQ<float>::ShowTable() const {
    corereport::Say("Table size = %d x %d\n", nTableSize, nDim);
    for (int i = 0; i < nTableSize; ++i) {
        corereport::Say("%d", i);
        for (int k = 0; k < nDim; ++k)
            corereport::Say(" %g\n", double(pCodebook[i * nDim + k]));
    }
}
