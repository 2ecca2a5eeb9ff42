/*
 * Turns the residual samples of the coded channels into coarse-to-fine level grids, tunes those
 * grids against the quantisers' error and then quantises the samples. lbrenc_GetScalefactors
 * measures levels and fits the three grids, the correction functions shift grid values where a
 * neighbouring step lowers the weighted error, and lbrenc_CompileScalefactors folds the grids into
 * one scale index per sample pair for lbrenc_QuantizeSubbandSamples. LbrEncGrids and
 * LbrEncResidual are changed in place, so the calls must come in that order. Subbands 0 to 2 are
 * tuned inside a closed prediction loop whose history passes between blocks through
 * grids.synthesis. The vector paths repeat the plain code's operations lane by lane.
 */
#include "lbr/internal/LBRENC_Scalefactors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "lbr/LBRENC.h"
#include "lbr/internal/LbrLpc.h"
#include "lbr/internal/LbrTables.h"
#include "streamformat/CpuFeatures.h"

namespace {

// A subband's 128 samples split into 8 blocks of 16, that is 8 pairs a block and 64 pairs in all.
// The eight-lane code holds one block per lane, so it depends on this being exactly 8.
constexpr int kBlocks = 8;
// Highest index with a level of its own. The offset searches stop here, and the level table is
// sized from it.
constexpr int kMaxIndex = 55;
// Factor on the squared error when the reconstruction is smaller in magnitude than the sample, so
// the searches lean towards scales that keep the loudness. Type 1 has its own, slightly lower
// factor.
constexpr float kUnderWeight = 2.25f;
constexpr float kUnderWeightType1 = 2.1904f;

// The band of the last coded subband plus one. At least one subband is required, since 0 would
// read before the table.
int bandCount(int subbands) {
    return lbr_ScalefactorToGrid1[subbands - 1] + 1;
}
int groupCount(int subbands) {
    return lbr_ScalefactorToGrid2[subbands - 1] + 1;
}
// The last group may reach past the coded subbands, so its end is cut at the subband count.
int groupEnd(int g, int subbands) {
    return std::min<int>(lbr_Grid2Mapping[g] + lbrenc_Grid2Width[g], subbands);
}

// x-law level and reciprocal of indices -1 .. 55 (at [index + 1]): below 0 the negative level,
// from 55 on the top one, as lbrenc_XLawToLinear gives them.
struct LevelTable {
    // Both arrays are shifted by one so that index -1 lands in slot 0. Use levelSlot to address
    // them.
    float level[kMaxIndex + 2];
    float reciprocal[kMaxIndex + 2];
};

// Built once, on first use, from lbrenc_XLawToLinear, so the scalar calls and the gathered vector
// lookups see identical values. Initialisation of a local static is thread-safe in C++.
const LevelTable& levelTable() {
    static const LevelTable table = [] {
        LevelTable t{};
        for (int index = -1; index <= kMaxIndex; ++index) {
            lbrenc_XLawToLinear(index, &t.level[index + 1], &t.reciprocal[index + 1]);
        }
        return t;
    }();
    return table;
}

// Any index becomes a valid slot: -5 is held at -1 and gives slot 0, 12 gives slot 13, and 60 is
// held at 55 and gives slot 56. Callers rely on this when a search offset carries an index past
// either end.
inline int levelSlot(int index) {
    return std::clamp(index, -1, kMaxIndex) + 1;
}

// The mix of > and >= decides where a sample exactly on a threshold goes, and the vector forms
// below repeat it. In type 4, 0.125 gives index 4 while -0.125 gives 2, since the positive side
// includes its thresholds and the negative side does not.
int quantizeSample(float s, int type) {
    switch (type) {
    case 1:
        return s >= 0.0f ? 1 : 0;
    case 2:
        return s > 0.33f ? 2 : (s > -0.33f ? 1 : 0);
    case 3:
        return s > 0.625f ? 4 : s > 0.1875f ? 3 : s > -0.1875f ? 2 : s > -0.625f ? 1 : 0;
    case 4:
        return s >= 0.875f       ? 7
               : s >= 0.625f     ? 6
               : s >= 0.375f     ? 5
               : s >= 0.125f     ? 4
               : s > -0.125f     ? 3
               : s > -0.4583333f ? 2
               : s > -0.7916667f ? 1
                                 : 0;
    case 5: {
        // Uniform steps of 0.175 with zero at index 8: s = 0.35 gives q = 10 and index 10, while s
        // = 1.4 gives q = 16, held at 15. Clamping before the cast keeps large samples within the
        // range of int.
        const float q = (8.0f * s) / 1.4f + 8.0f;
        const float t = std::trunc(std::clamp(q, -1.0f, 16.0f));
        return std::clamp(static_cast<int>(t), 0, 15);
    }
    default:
        return 0;
    }
}

// Inverse of quantizeSample for types 1 to 5. The clamps keep an index outside the type's range
// inside its table, type 2 maps anything but 0 and 2 to zero, and a type without a quantiser
// reconstructs as 0.
float dequantizeIndex(int index, int type) {
    switch (type) {
    case 1:
        return index != 0 ? 0.47f : -0.47f;
    case 2:
        return index == 2 ? 0.645f : (index == 0 ? -0.645f : 0.0f);
    case 3:
        return lbr_ResidualLevels5[std::clamp(index, 0, 4)];
    case 4:
        return lbr_ResidualLevels8[std::clamp(index, 0, 7)];
    case 5:
        return lbr_ResidualLevels16[std::clamp(index, 0, 15)];
    default:
        return 0.0f;
    }
}

// The quantiser of `type` (sample on the scale of its level) and back.
inline float quantizeDequantize(float s, int type) {
    // Types above 5 have no index here: the reconstruction is modelled as a fixed 0.47 of the
    // sample. Type 0 falls through to the functions below and gives 0.
    if (type > 5) return 0.47f * s;
    return dequantizeIndex(quantizeSample(s, type), type);
}

// Squared error of x reconstructed at the level, weighted up when the reconstruction falls short.
inline float reconstructionError(float r, float x, int type) {
    // For x = 1.0, a reconstruction of 1.2 costs 0.04, while 0.8 has the same squared distance but
    // falls short and costs 0.04 * 2.25 = 0.09.
    const float e = (r - x) * (r - x);
    if (std::abs(r) < std::abs(x)) {
        return e * (type == 1 ? kUnderWeightType1 : kUnderWeight);
    }
    return e;
}

// The sample is divided by its level through the reciprocal, quantised on that unit scale and
// multiplied back, so the error is measured on the sample's own scale and can be compared between
// scale indices.
inline float weightedError(float x, float level, float reciprocal, int type) {
    return reconstructionError(quantizeDequantize(x * reciprocal, type) * level, x, type);
}

#if defined(__SSE2__)
// Selects bitwise, so a mask lane must be all ones or all zeros, as the compare instructions
// produce.
inline __m128 pick(__m128 mask, __m128 value, __m128 otherwise) {
    return _mm_or_ps(_mm_and_ps(mask, value), _mm_andnot_ps(mask, otherwise));
}

// quantizeDequantize of four samples at once. The quantisers' thresholds rise, so a level is the
// last one whose threshold the sample passes (a NaN passes none, as in the plain comparisons);
// the quantiser of 16 levels goes lane by lane through the plain form.
template <int Type> __m128 quantizeDequantize4(__m128 q) {
    // The picks must run from the lowest threshold to the highest, because a later pick overrides
    // an earlier one. With Type 3 and q = 0.3 the first three thresholds pass and v[3] stays, the
    // level of index 3 that quantizeSample returns for 0.3.
    if constexpr (Type == 1) {
        return pick(_mm_cmpge_ps(q, _mm_setzero_ps()), _mm_set1_ps(0.47f), _mm_set1_ps(-0.47f));
    } else if constexpr (Type == 2) {
        const __m128 r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(-0.33f)), _mm_setzero_ps(), _mm_set1_ps(-0.645f));
        return pick(_mm_cmpgt_ps(q, _mm_set1_ps(0.33f)), _mm_set1_ps(0.645f), r);
    } else if constexpr (Type == 3) {
        const float* v = lbr_ResidualLevels5;
        __m128 r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(-0.625f)), _mm_set1_ps(v[1]), _mm_set1_ps(v[0]));
        r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(-0.1875f)), _mm_set1_ps(v[2]), r);
        r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(0.1875f)), _mm_set1_ps(v[3]), r);
        return pick(_mm_cmpgt_ps(q, _mm_set1_ps(0.625f)), _mm_set1_ps(v[4]), r);
    } else if constexpr (Type == 4) {
        const float* v = lbr_ResidualLevels8;
        __m128 r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(-0.7916667f)), _mm_set1_ps(v[1]), _mm_set1_ps(v[0]));
        r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(-0.4583333f)), _mm_set1_ps(v[2]), r);
        r = pick(_mm_cmpgt_ps(q, _mm_set1_ps(-0.125f)), _mm_set1_ps(v[3]), r);
        r = pick(_mm_cmpge_ps(q, _mm_set1_ps(0.125f)), _mm_set1_ps(v[4]), r);
        r = pick(_mm_cmpge_ps(q, _mm_set1_ps(0.375f)), _mm_set1_ps(v[5]), r);
        r = pick(_mm_cmpge_ps(q, _mm_set1_ps(0.625f)), _mm_set1_ps(v[6]), r);
        return pick(_mm_cmpge_ps(q, _mm_set1_ps(0.875f)), _mm_set1_ps(v[7]), r);
    } else if constexpr (Type > 5) {
        return _mm_mul_ps(_mm_set1_ps(0.47f), q);
    } else if constexpr (Type == 5) {
        float lanes[4];
        _mm_storeu_ps(lanes, q);
        for (float& s : lanes)
            s = quantizeDequantize(s, Type);
        return _mm_loadu_ps(lanes);
    } else {
        return _mm_setzero_ps();
    }
}

// weightedError of four samples x with their reconstructions r.
template <int Type> __m128 weightedError4(__m128 r, __m128 x) {
    // All bits but the sign, so an AND with it gives the absolute value that the shortfall test
    // needs.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 d = _mm_sub_ps(r, x);
    const __m128 e = _mm_mul_ps(d, d);
    const __m128 under = _mm_cmplt_ps(_mm_and_ps(r, magnitude), _mm_and_ps(x, magnitude));
    return pick(under, _mm_mul_ps(e, _mm_set1_ps(Type == 1 ? kUnderWeightType1 : kUnderWeight)), e);
}

// The same two steps on eight samples, for the processors with 256-bit vectors: the comparisons
// give the same lane masks as the four-lane ones above, the products and differences are the same
// single-precision operations.
__attribute__((target("avx2"))) inline __m256 pick8(__m256 mask, __m256 value, __m256 otherwise) {
    // The target attribute lets these functions use 256-bit instructions while the rest of the
    // file is built for the baseline processor. They may therefore be reached only behind the
    // vectorForms test in blockErrorsOfType.
    return _mm256_or_ps(_mm256_and_ps(mask, value), _mm256_andnot_ps(mask, otherwise));
}

__attribute__((target("avx2"))) inline __m256 above8(__m256 q, float t) {
    return _mm256_cmp_ps(q, _mm256_set1_ps(t), _CMP_GT_OS);
}

__attribute__((target("avx2"))) inline __m256 from8(__m256 q, float t) {
    return _mm256_cmp_ps(q, _mm256_set1_ps(t), _CMP_GE_OS);
}

template <int Type> __attribute__((target("avx2"))) inline __m256 quantizeDequantize8(__m256 q) {
    if constexpr (Type == 1) {
        return pick8(from8(q, 0.0f), _mm256_set1_ps(0.47f), _mm256_set1_ps(-0.47f));
    } else if constexpr (Type == 2) {
        const __m256 r = pick8(above8(q, -0.33f), _mm256_setzero_ps(), _mm256_set1_ps(-0.645f));
        return pick8(above8(q, 0.33f), _mm256_set1_ps(0.645f), r);
    } else if constexpr (Type == 3) {
        const float* v = lbr_ResidualLevels5;
        __m256 r = pick8(above8(q, -0.625f), _mm256_set1_ps(v[1]), _mm256_set1_ps(v[0]));
        r = pick8(above8(q, -0.1875f), _mm256_set1_ps(v[2]), r);
        r = pick8(above8(q, 0.1875f), _mm256_set1_ps(v[3]), r);
        return pick8(above8(q, 0.625f), _mm256_set1_ps(v[4]), r);
    } else if constexpr (Type == 4) {
        const float* v = lbr_ResidualLevels8;
        __m256 r = pick8(above8(q, -0.7916667f), _mm256_set1_ps(v[1]), _mm256_set1_ps(v[0]));
        r = pick8(above8(q, -0.4583333f), _mm256_set1_ps(v[2]), r);
        r = pick8(above8(q, -0.125f), _mm256_set1_ps(v[3]), r);
        r = pick8(from8(q, 0.125f), _mm256_set1_ps(v[4]), r);
        r = pick8(from8(q, 0.375f), _mm256_set1_ps(v[5]), r);
        r = pick8(from8(q, 0.625f), _mm256_set1_ps(v[6]), r);
        return pick8(from8(q, 0.875f), _mm256_set1_ps(v[7]), r);
    } else {
        // blockErrorsOfType sends only types 1 to 4 and 6 to the eight-lane code. The assertion
        // turns a wrongly routed type 0 or 5 into a build error instead of a wrong reconstruction.
        static_assert(Type > 5, "no eight-lane form of this quantiser");
        return _mm256_mul_ps(_mm256_set1_ps(0.47f), q);
    }
}

template <int Type> __attribute__((target("avx2"))) inline __m256 weightedError8(__m256 r, __m256 x) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 d = _mm256_sub_ps(r, x);
    const __m256 e = _mm256_mul_ps(d, d);
    const __m256 under = _mm256_cmp_ps(_mm256_and_ps(r, magnitude), _mm256_and_ps(x, magnitude), _CMP_LT_OS);
    return pick8(under, _mm256_mul_ps(e, _mm256_set1_ps(Type == 1 ? kUnderWeightType1 : kUnderWeight)), e);
}
#endif

// The samples of one subband block by block side by side: at[t][k] is sample t of block k.
struct BlockColumns {
    // Turning the layout from block by block to sample by sample lets one load fetch the same
    // sample of neighbouring blocks, with no shuffling in the error loops.
    float at[2 * kLbrEncPairsPerBlock][kBlocks];
};

// Reads 128 samples. Sample 37, for instance, is block 2, sample 5, and goes to at[5][2].
BlockColumns blockColumns(const float* x) {
    BlockColumns b;
    for (int k = 0; k < kBlocks; ++k) {
        for (int t = 0; t < 2 * kLbrEncPairsPerBlock; ++t)
            b.at[t][k] = x[2 * kLbrEncPairsPerBlock * k + t];
    }
    return b;
}

#if defined(__SSE2__)
// blockErrorsOfType below with all eight blocks in one register. The scale slots of pair p of
// every block come from the extra values as bytes (row k's byte p moved to the top of lane k and
// shifted down with its sign), their levels and reciprocals by gathering from the level table,
// the values the plain loop looks up. Each lane then adds its block's sample errors in sample
// order, as the four-lane and the plain loops do.
template <int Type>
__attribute__((target("avx2"))) void blockErrorsEight(const BlockColumns& x, const int* base,
                                                      const int8_t* extra, float* out) {
    const LevelTable& t = levelTable();
    const __m256i bases = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base));
    const __m256i lowest = _mm256_set1_epi32(-1), highest = _mm256_set1_epi32(kMaxIndex);
    const __m256i one = _mm256_set1_epi32(1);
    // Without extra values the rows stay zero and are not used, since the index is then the base
    // itself.
    __m256i rows03 = _mm256_setzero_si256(), rows47 = _mm256_setzero_si256();
    if (extra != nullptr) {
        // Reads 64 bytes from extra in two loads of four 8-byte rows, one row per block and one
        // byte per pair. A shorter array would be read past its end.
        rows03 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(extra));
        rows47 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(extra + 32));
    }
    // Lanes of the two halves after the byte moves: rows 0 1 4 5 | 2 3 6 7, put in row order.
    const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    __m256 error = _mm256_setzero_ps();
    __m256 level = _mm256_setzero_ps(), reciprocal = _mm256_setzero_ps();
    for (int p = 0; p < kLbrEncPairsPerBlock; ++p) {
        // With no extra values a block has one index for all its pairs, so the level and
        // reciprocal gathered at p = 0 serve the whole loop.
        if (p == 0 || extra != nullptr) {
            __m256i index = bases;
            if (extra != nullptr) {
                // A shuffle control byte with its top bit set writes zero, which is what z does.
                // Each 128-bit half holds two 8-byte rows, so p picks the pair's byte from the
                // first and 8 + p from the second. The two shuffles fill different 32-bit lanes
                // and can be joined with OR.
                const char z = -1, a = static_cast<char>(p), b = static_cast<char>(8 + p);
                const __m256i low = _mm256_setr_epi8(z, z, z, a, z, z, z, b, z, z, z, z, z, z, z, z, //
                                                     z, z, z, a, z, z, z, b, z, z, z, z, z, z, z, z);
                const __m256i high = _mm256_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, a, z, z, z, b, //
                                                      z, z, z, z, z, z, z, z, z, z, z, a, z, z, z, b);
                const __m256i moved =
                    _mm256_or_si256(_mm256_shuffle_epi8(rows03, low), _mm256_shuffle_epi8(rows47, high));
                // The byte sits in the top of its lane, so the arithmetic shift by 24 brings it
                // down and extends its sign: 0xFE000000 becomes -2. A logical shift would turn
                // negative extra values into large positive ones.
                const __m256i bytes = _mm256_srai_epi32(_mm256_permutevar8x32_epi32(moved, order), 24);
                index = _mm256_sub_epi32(bases, bytes);
            }
            // Same clamp and shift by one as levelSlot, which also keeps the gathers inside the
            // table. The gather scale of 4 is the size of a float in bytes.
            const __m256i slots =
                _mm256_add_epi32(_mm256_min_epi32(_mm256_max_epi32(index, lowest), highest), one);
            level = _mm256_i32gather_ps(t.level, slots, 4);
            reciprocal = _mm256_i32gather_ps(t.reciprocal, slots, 4);
        }
        for (int n = 2 * p; n < 2 * p + 2; ++n) {
            const __m256 xs = _mm256_loadu_ps(x.at[n]);
            const __m256 r = _mm256_mul_ps(quantizeDequantize8<Type>(_mm256_mul_ps(xs, reciprocal)), level);
            error = _mm256_add_ps(error, weightedError8<Type>(r, xs));
        }
    }
    _mm256_storeu_ps(out, error);
}
#endif

// Errors of the eight 16-sample blocks of one subband (out[k]), pair i of block k scaled by index
// base[k] - extra[i] (extra null: base[k] throughout). Each block's error is its own sum in
// sample order, so the blocks run side by side; the quantiser type is a constant of each instance.
template <int Type>
void blockErrorsOfType(const BlockColumns& x, const int* base, const int8_t* extra, float* out,
                       bool vectorForms) {
#if defined(__SSE2__)
    // Type 6 stands for every type above 5. On processors without the wide vectors it uses the
    // plain loop at the end, as types 0 and 5 do on all of them, because the four-lane code covers
    // types 1 to 4 only.
    if constexpr ((Type >= 1 && Type <= 4) || Type == 6) {
        if (vectorForms) return blockErrorsEight<Type>(x, base, extra, out);
    }
#else
    (void)vectorForms;
#endif
    const LevelTable& t = levelTable();
    float level[kLbrEncPairsPerBlock][kBlocks], reciprocal[kLbrEncPairsPerBlock][kBlocks];
    for (int k = 0; k < kBlocks; ++k) {
        for (int p = 0; p < kLbrEncPairsPerBlock; ++p) {
            // The scales are looked up once per pair and block before the sample loops, so samples
            // 2p and 2p + 1 both read row p, found below as n / 2.
            const int slot =
                levelSlot(base[k] - (extra != nullptr ? extra[kLbrEncPairsPerBlock * k + p] : 0));
            level[p][k] = t.level[slot];
            reciprocal[p][k] = t.reciprocal[slot];
        }
    }
#if defined(__SSE2__)
    if constexpr (Type >= 1 && Type <= 4) {
        // Four blocks a register; the products, differences and sums are those of weightedError,
        // lane by lane.
        for (int half = 0; half < kBlocks; half += 4) {
            __m128 error = _mm_setzero_ps();
            for (int n = 0; n < 2 * kLbrEncPairsPerBlock; ++n) {
                const __m128 xs = _mm_loadu_ps(&x.at[n][half]);
                const __m128 r = _mm_mul_ps(
                    quantizeDequantize4<Type>(_mm_mul_ps(xs, _mm_loadu_ps(&reciprocal[n / 2][half]))),
                    _mm_loadu_ps(&level[n / 2][half]));
                error = _mm_add_ps(error, weightedError4<Type>(r, xs));
            }
            _mm_storeu_ps(out + half, error);
        }
        return;
    }
#endif
    // Float addition depends on order, and the searches compare these sums with a strict
    // less-than. Adding a block's samples in the order 0 to 15, as the vector loops do, keeps the
    // chosen offsets equal on every path.
    float error[kBlocks] = {};
    for (int n = 0; n < 2 * kLbrEncPairsPerBlock; ++n) {
        for (int k = 0; k < kBlocks; ++k) {
            error[k] += weightedError(x.at[n][k], level[n / 2][k], reciprocal[n / 2][k], Type);
        }
    }
    std::copy_n(error, kBlocks, out);
}

// Turns the run-time type into a template constant once per call, so the sample loops carry no
// switch in their vector forms. Types above 5 share instance 6, and what is left, type 0 or below,
// uses instance 0.
void blockErrors(const BlockColumns& x, const int* base, int type, const int8_t* extra, float* out) {
    const bool vectorForms = UseVectorForms();
    switch (type) {
    case 1:
        return blockErrorsOfType<1>(x, base, extra, out, vectorForms);
    case 2:
        return blockErrorsOfType<2>(x, base, extra, out, vectorForms);
    case 3:
        return blockErrorsOfType<3>(x, base, extra, out, vectorForms);
    case 4:
        return blockErrorsOfType<4>(x, base, extra, out, vectorForms);
    case 5:
        return blockErrorsOfType<5>(x, base, extra, out, vectorForms);
    default:
        return type > 5 ? blockErrorsOfType<6>(x, base, extra, out, vectorForms)
                        : blockErrorsOfType<0>(x, base, extra, out, vectorForms);
    }
}

// Offset search of one value: d = 0, -1, -2, ... while the error falls; when -1 did not improve
// on 0, then +1, +2, ... while it falls. The scale index stays within the levels. Returns the
// best offset.
template <typename ErrorOf> int searchOffset(int base, ErrorOf errorOf, float* best) {
    // If the errors at 0, -1 and -2 are 5, 4 and 4.5, the search stops at -2 and returns -1 with a
    // best error of 4. It finds the first local minimum, not the smallest error over the whole
    // range.
    float bestError = errorOf(0);
    int bestOffset = 0;
    for (int d = -1; base + d >= -1; --d) {
        const float e = errorOf(d);
        // Written as a negated less-than so that an equal error and a NaN both end the walk. A
        // plain >= would let a NaN carry on.
        if (!(e < bestError)) break;
        bestError = e;
        bestOffset = d;
    }
    if (bestOffset == 0) {
        for (int d = 1; base + d <= kMaxIndex; ++d) {
            const float e = errorOf(d);
            if (!(e < bestError)) break;
            bestError = e;
            bestOffset = d;
        }
    }
    *best = bestError;
    return bestOffset;
}

// The same search for every block whose `active` entry is set: d = 0, -1, -2, ... while the error
// falls; when -1 did not improve on 0, then +1, +2, ... while it falls. The scale index stays
// within the levels. errorsOf(d, out) fills the errors of all blocks at offsets d[k]; the blocks
// step together, each by its own rule, until every search has ended. Offsets and errors of the
// best steps go to offset[] and best[].
template <typename ErrorsOf>
void searchOffsets(const int* base, const bool* active, ErrorsOf errorsOf, int* offset, float* best) {
    // Each block is a small state machine. It starts in kDown, moves to kUp only if the first step
    // down brought nothing, and ends in kDone. The result per block is the one searchOffset would
    // give, but one errorsOf call serves all eight.
    enum Phase { kDown, kUp, kDone };
    Phase phase[kBlocks];
    int d[kBlocks];
    float e[kBlocks];
    for (int k = 0; k < kBlocks; ++k) {
        // Inactive blocks are still evaluated at offset 0 and receive that error in best[], but
        // their offset stays 0. The caller has to skip them by its own active flags.
        d[k] = 0;
        offset[k] = 0;
        phase[k] = active[k] ? kDown : kDone;
    }
    errorsOf(d, e);
    bool running = false;
    for (int k = 0; k < kBlocks; ++k) {
        best[k] = e[k];
        d[k] = -1;
        // Bounds are checked before the first step. A block whose base is already -1 cannot go
        // down, so it starts upwards at +1, and a base of 55 ends the search if up is the only way
        // left.
        if (phase[k] == kDown && base[k] + d[k] < -1) {
            phase[k] = kUp;
            d[k] = 1;
        }
        if (phase[k] == kUp && base[k] + d[k] > kMaxIndex) phase[k] = kDone;
        running = running || phase[k] != kDone;
    }
    while (running) {
        // All eight blocks are evaluated on each round, including finished ones, whose results are
        // skipped below. A finished block may keep an offset that lies outside the levels, so
        // errorsOf must tolerate such an index; blockErrors does, by clamping it to a slot.
        errorsOf(d, e);
        running = false;
        for (int k = 0; k < kBlocks; ++k) {
            if (phase[k] == kDone) continue;
            if (e[k] < best[k]) {
                best[k] = e[k];
                offset[k] = d[k];
                // An improvement keeps the block moving in its present direction. A failed step
                // turns it upwards only if no downward step had succeeded, and otherwise ends it.
                d[k] += phase[k] == kDown ? -1 : 1;
            } else if (phase[k] == kDown && offset[k] == 0) {
                phase[k] = kUp;
                d[k] = 1;
            } else {
                phase[k] = kDone;
            }
            if (phase[k] == kDown && base[k] + d[k] < -1) {
                // The lower end of the scale was reached after at least one successful step down,
                // so the best offset already found stands and upward steps are not tried.
                if (offset[k] != 0) {
                    phase[k] = kDone;
                } else {
                    phase[k] = kUp;
                    d[k] = 1;
                }
            }
            if (phase[k] == kUp && base[k] + d[k] > kMaxIndex) phase[k] = kDone;
            running = running || phase[k] != kDone;
        }
    }
}

} // namespace

// Clears the grids and the synthesis history as well, so this belongs at the start of a stream and
// not between frames that should share prediction state. quality is held within 0 to 6 because it
// later indexes the residual profile table.
void lbrenc_InitializeGrids(LbrEncGrids& grids, int grid3Limit, int quality, int subbands) {
    std::memset(&grids, 0, sizeof grids);
    grids.grid3Limit = std::clamp(grid3Limit, 0, subbands);
    grids.quality = std::clamp(quality, 0, 6);
}

// All negative indices share one fixed level and reciprocal, and indices above 55 use the top
// entry. The caller may thus add a search offset without checking the range first.
void lbrenc_XLawToLinear(int index, float* level, float* reciprocal) {
    if (index < 0) {
        *level = kLbrXLawNegativeLevel;
        *reciprocal = kLbrXLawNegativeReciprocal;
        return;
    }
    index = std::min(index, kMaxIndex);
    *level = lbr_xLawToLinear[index];
    *reciprocal = lbrenc_xLawToLinearReciprocal[index];
}

int lbrenc_QuantizeSample(float s, int type) {
    return quantizeSample(s, type);
}

float lbrenc_DequantizeIndex(int index, int type) {
    return dequantizeIndex(index, type);
}

float lbrenc_QuantizeDequantize(float s, int type) {
    return quantizeDequantize(s, type);
}

// Scales the pair in place, so the samples afterwards stand on the unit scale of the quantiser. A
// second call on the same pair would scale them twice.
void lbrenc_QuantizeTwoSbSamples(float* samples, int16_t* indices, int pair, int type, float reciprocal) {
    for (int n = 2 * pair; n < 2 * pair + 2; ++n) {
        samples[n] *= reciprocal;
        indices[n] = static_cast<int16_t>(lbrenc_QuantizeSample(samples[n], type));
    }
}

float lbrenc_WeightedError(float x, float level, float reciprocal, int type) {
    return weightedError(x, level, reciprocal, type);
}

// Each pair of neighbouring samples gets one level, taken from the louder of the two, so 128
// samples give 64 levels per subband.
void lbrenc_ConstructHiResGrid(const float (*x)[kLbrEncSubbandBuffer], uint8_t (*levels)[64], int nsub) {
    for (int j = 0; j < nsub; ++j) {
        for (int i = 0; i < 64; ++i) {
            levels[j][i] = static_cast<uint8_t>(
                lbrenc_LinearToXLaw(std::max(std::abs(x[j][2 * i]), std::abs(x[j][2 * i + 1]))));
        }
    }
}

// Bands 0 to 3 coincide with subbands 0 to 3 and take the loudest pair level of each block, so
// grids.levels must be filled first. Higher bands take a weighted mean of the subbands' energies,
// turned into a level.
void lbrenc_Construct1stGrid(LbrEncGrids& grids, const LbrEncResidual& residual, int c, int nsub) {
    const int bands = bandCount(nsub);
    const auto& x = residual.samples[c];
    for (int k = 0; k < kBlocks; ++k) {
        for (int b = 0; b < std::min(4, bands); ++b) {
            uint8_t m = 0;
            for (int i = 8 * k; i < 8 * k + 8; ++i)
                m = std::max(m, grids.levels[c][b][i]);
            grids.grid1[c][b][k] = static_cast<int8_t>(m);
        }
        float rms[kLbrEncResidualSubbands] = {};
        for (int j = 4; j < nsub; ++j) {
            double sum = 0.0;
            for (int t = 16 * k; t < 16 * k + 16; ++t)
                sum += static_cast<double>(x[j][t]) * x[j][t];
            // With 16 samples in the block this is twice the root mean square: sixteen samples of
            // 100 give sum = 160000, a quarter of it 40000, and a root of 200.
            rms[j] = static_cast<float>(std::sqrt(0.25 * sum));
        }
        for (int b = 4; b < kLbrEncGrid1Bands; ++b) {
            // Bands past the last coded one are set to zero rather than skipped, because the
            // envelope step below may blend in band b + 1.
            if (b >= bands) {
                grids.grid1[c][b][k] = 0;
                continue;
            }
            float weighted = 0.0f, weights = 0.0f;
            // A band's subbands are those from its first one on, up to the first zero weight. If
            // none of them is coded the weight sum stays 0, and the test below avoids dividing by
            // it.
            for (int j = lbr_Grid1ToLowRes[b]; j < nsub && lbr_Grid1Shapes[b][j] != 0; ++j) {
                weighted += lbr_Grid1Shapes[b][j] * rms[j];
                weights += lbr_Grid1Shapes[b][j];
            }
            grids.grid1[c][b][k] =
                static_cast<int8_t>(lbrenc_LinearToXLaw(weights > 0.0f ? weighted / weights : 0.0f));
        }
    }
    // Envelope.
    for (int j = 0; j < nsub; ++j) {
        const int b = lbr_LowResMapping[j];
        for (int k = 0; k < kBlocks; ++k) {
            // Blends the two bands that surround the subband, with weights in units of 1/128. With
            // values 40 and 20 and weights 96 and 32 the sum is 4480, and the envelope is 35. The
            // test on b stops the blend from reading past band 14.
            int v = grids.grid1[c][b][k] * lbr_Grid1Shapes[b][j];
            if (b < 14) v += grids.grid1[c][b + 1][k] * lbr_Grid1Shapes[b + 1][j];
            grids.envelope[c][j][k] = static_cast<int8_t>(v / 128);
        }
    }
}

// Describes how the level moves inside a block, shared by a group of subbands. The louder sample
// of each pair is averaged over the group, and the division requires the group to hold at least
// one coded subband.
void lbrenc_Construct2ndGrid(const float (*x)[kLbrEncSubbandBuffer], int8_t (*grid2)[64], int nsub) {
    const int groups = groupCount(nsub);
    for (int g = 0; g < groups; ++g) {
        const int first = lbr_Grid2Mapping[g], end = groupEnd(g, nsub);
        int v[64];
        for (int i = 0; i < 64; ++i) {
            float sum = 0.0f;
            for (int j = first; j < end; ++j)
                sum += std::max(std::abs(x[j][2 * i]), std::abs(x[j][2 * i + 1]));
            // The level is negated so that the loudest pair has the smallest value. Subtracting
            // the block's minimum then gives the distance below that pair: levels 30, 25 and 8
            // become 0, 5 and 22, and the last is capped at 18.
            v[i] = -lbrenc_LinearToXLaw(sum / static_cast<float>(end - first));
        }
        for (int k = 0; k < kBlocks; ++k) {
            int m = 40;
            for (int i = 8 * k; i < 8 * k + 8; ++i)
                m = std::min(m, v[i]);
            for (int i = 8 * k; i < 8 * k + 8; ++i)
                grid2[g][i] = static_cast<int8_t>(std::min(v[i] - m, 18));
        }
    }
}

void lbrenc_Construct3rdGrid(const int8_t (*envelope)[8], const uint8_t (*levels)[64], int8_t (*grid3)[8],
                             int nsub) {
    // Subbands below 4 have no third grid, hence the j - 4 in its index. The value is the envelope
    // minus the loudest pair level, at most 31. With an envelope of 30 and a loudest level of 33
    // it is -3, and subtracting it later raises the scale to 33.
    for (int j = 4; j < nsub; ++j) {
        for (int k = 0; k < kBlocks; ++k) {
            int h = 31;
            for (int i = 8 * k; i < 8 * k + 8; ++i)
                h = std::min(h, envelope[j][k] - levels[j][i]);
            grid3[j - 4][k] = static_cast<int8_t>(h);
        }
    }
}

// The order within a channel matters: the first grid reads the pair levels just written, and the
// third grid needs both those levels and the envelope that the first grid produces.
void lbrenc_GetScalefactors(LbrEncGrids& grids, const LbrEncResidual& residual) {
    const int nsub = residual.subbands;
    for (int c = 0; c < residual.codedChannels; ++c) {
        lbrenc_ConstructHiResGrid(residual.samples[c], grids.levels[c], nsub);
        lbrenc_Construct1stGrid(grids, residual, c, nsub);
        lbrenc_Construct2ndGrid(residual.samples[c], grids.grid2[c], nsub);
        // Grid 3: the envelope's headroom over the block's loudest pair.
        lbrenc_Construct3rdGrid(grids.envelope[c], grids.levels[c], grids.grid3[c], nsub);
    }
}

// Quantiser types are stored per channel pair and by position, not by subband, so both channels of
// a pair share a type and the subband must go through the position table first.
int lbrenc_SubbandType(const LbrEncResidual& residual, const uint8_t types[][kLbrEncResidualSubbands],
                       int channel, int subband) {
    const int p = channel / 2;
    return types[p][residual.position[p][subband]];
}

// Decides for every group and block whether the second grid pays off, by searching the best scale
// offsets with it and without it and comparing the two total errors. It needs grids 1 to 3 as
// lbrenc_GetScalefactors leaves them and rewrites grids 2 and 3.
void lbrenc_Analyze2ndGrid_Correct3rdGrid(LbrEncGrids& grids, const LbrEncResidual& residual,
                                          const uint8_t types[][kLbrEncResidualSubbands], int c) {
    const int nsub = residual.subbands, groups = groupCount(nsub);
    const float factor = lbrenc_ResidualProfile[grids.quality].errorFactor;
    // Grid 2 on or off per group and block, and the grid-3 offsets of the chosen mode.
    for (int g = 0; g < groups; ++g) {
        const int first = lbr_Grid2Mapping[g], end = groupEnd(g, nsub);
        // Group 0 must show a drop one step larger before its second grid is forced on.
        const int threshold = lbrenc_ResidualProfile[grids.quality].grid2Threshold + (g == 0 ? 1 : 0);
        int8_t* g2 = grids.grid2[c][g];
        // The blocks' searches run side by side; a block forced on takes no search.
        bool active[kBlocks];
        for (int k = 0; k < kBlocks; ++k) {
            bool forced = false;
            for (int i = 8 * k; i < 8 * k + 8; ++i)
                forced = forced || g2[i] >= threshold;
            active[k] = !forced;
        }
        // Both modes are searched in full before anything is written back, since the on or off
        // choice sums the error over all subbands of the group while the offsets are kept per
        // subband. The j - 4 below requires the group's first subband to be 4 or higher.
        int offsets[2][kLbrEncResidualSubbands][kBlocks] = {};
        float errors[kBlocks][2] = {};
        for (int use = 0; use < 2; ++use) {
            for (int j = first; j < end; ++j) {
                const int type = lbrenc_SubbandType(residual, types, c, j);
                const BlockColumns columns = blockColumns(residual.samples[c][j]);
                int base[kBlocks];
                for (int k = 0; k < kBlocks; ++k)
                    base[k] = grids.envelope[c][j][k] - grids.grid3[c][j - 4][k];
                const int8_t* extra = use != 0 ? g2 : nullptr;
                float best[kBlocks];
                int offset[kBlocks];
                searchOffsets(
                    base, active,
                    [&](const int* d, float* out) {
                        int at[kBlocks];
                        for (int k = 0; k < kBlocks; ++k)
                            at[k] = base[k] + d[k];
                        blockErrors(columns, at, type, extra, out);
                    },
                    offset, best);
                for (int k = 0; k < kBlocks; ++k) {
                    if (!active[k]) continue;
                    offsets[use][j][k] = offset[k];
                    errors[k][use] += best[k];
                }
            }
        }
        for (int k = 0; k < kBlocks; ++k) {
            // A forced block took part in no search, so both its errors are 0. The large value
            // makes the comparison choose grid 2, with offsets of 0 that leave grid 3 unchanged.
            if (!active[k]) errors[k][0] = 1e16f;
            // Grid 2 has to beat the plain mode by the profile's factor. Were that factor 1.2,
            // errors of 10 without and 8 with it would turn it on, since 10 > 9.6, while 9 and 8
            // would not.
            const int on = errors[k][0] > factor * errors[k][1] ? 1 : 0;
            grids.grid2Present[c][g][k] = static_cast<uint8_t>(on);
            if (on == 0) {
                // Zeroing the block makes later readers, the average correction and
                // lbrenc_CompileScalefactors, subtract nothing there without having to look at
                // grid2Present.
                for (int i = 8 * k; i < 8 * k + 8; ++i)
                    g2[i] = 0;
            }
            for (int j = first; j < end; ++j) {
                // The search offset was added to envelope minus grid 3, so raising the index by d
                // means lowering grid 3 by d.
                grids.grid3[c][j - 4][k] = static_cast<int8_t>(grids.grid3[c][j - 4][k] - offsets[on][j][k]);
            }
        }
    }
}

void lbrenc_Average3rdGrid(int8_t (*grid3)[8], int8_t* average, int limit, int nsub) {
    // Averages: the per-block values keep their deviation below the limit, none from it on.
    for (int j = 4; j < nsub; ++j) {
        int8_t* g3 = grid3[j - 4];
        int sum = 0;
        for (int k = 0; k < kBlocks; ++k)
            sum += g3[k];
        // Integer division drops the fraction towards zero, so a sum of -20 gives -2. The floor of
        // -16 loses nothing below the limit, because the deviation is taken from the stored mean
        // and the two still add up to the original value.
        const int mean = std::max(sum / kBlocks, -16);
        average[j - 4] = static_cast<int8_t>(mean);
        for (int k = 0; k < kBlocks; ++k)
            g3[k] = static_cast<int8_t>(j < limit ? g3[k] - mean : 0);
    }
}

void lbrenc_CorrectAvg3rdGrid(LbrEncGrids& grids, const LbrEncResidual& residual,
                              const uint8_t types[][kLbrEncResidualSubbands], int c) {
    // From the limit on the per-block deviations are gone and one average serves all eight blocks,
    // so the scale is searched again with that restriction. Subbands below the limit keep their
    // exact per-block values and need no such step.
    const int nsub = residual.subbands, limit = grids.grid3Limit;
    // Average correction from the limit on, over the whole coded block.
    for (int j = std::max(limit, 4); j < nsub; ++j) {
        const int g = lbr_ScalefactorToGrid2[j];
        const int type = lbrenc_SubbandType(residual, types, c, j);
        const int average = grids.grid3Average[c][j - 4];
        const BlockColumns columns = blockColumns(residual.samples[c][j]);
        // Tries one common shift for the whole subband: every block gets its own envelope plus d
        // minus the average, and the eight block errors are summed. Grid 2 is passed in as the
        // extra values, already zero in the blocks where it was turned off.
        auto errorOf = [&](int d) {
            int base[kBlocks];
            for (int k = 0; k < kBlocks; ++k)
                base[k] = grids.envelope[c][j][k] + d - average;
            float blocks[kBlocks];
            blockErrors(columns, base, type, grids.grid2[c][g], blocks);
            float error = 0.0f;
            for (int k = 0; k < kBlocks; ++k)
                error += blocks[k];
            return error;
        };
        float best;
        // The search range is bounded by the index of block 0 alone. Other blocks may run past the
        // ends of the scale, where levelSlot holds them at the outermost level.
        const int d = searchOffset(grids.envelope[c][j][0] - average, errorOf, &best);
        // A positive offset raises the scale, so it is taken off the average, with the same floor
        // of -16 as in lbrenc_Average3rdGrid.
        grids.grid3Average[c][j - 4] = static_cast<int8_t>(std::max(average - d, -16));
    }
}

// The steps build on each other: the on or off choice works with per-block grid-3 values, the
// averaging then splits these up, and the last step corrects the averages against the final second
// grid.
void lbrenc_CorrectHiGrids(LbrEncGrids& grids, const LbrEncResidual& residual,
                           const uint8_t types[][kLbrEncResidualSubbands], int channel) {
    lbrenc_Analyze2ndGrid_Correct3rdGrid(grids, residual, types, channel);
    lbrenc_Average3rdGrid(grids.grid3[channel], grids.grid3Average[channel], grids.grid3Limit,
                          residual.subbands);
    lbrenc_CorrectAvg3rdGrid(grids, residual, types, channel);
}

void lbrenc_CorrectHigherGrids(LbrEncGrids& grids, const LbrEncResidual& residual,
                               const uint8_t types[][kLbrEncResidualSubbands]) {
    for (int c = 0; c < residual.codedChannels; ++c)
        lbrenc_CorrectHiGrids(grids, residual, types, c);
    lbrenc_CompileScalefactors(grids, residual.codedChannels, residual.subbands);
}

// Must run again after any change to a grid, since the quantiser reads only this result.
void lbrenc_CompileScalefactors(LbrEncGrids& grids, int channels, int subbands) {
    for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < subbands; ++j) {
            const int g = lbr_ScalefactorToGrid2[j];
            for (int i = 0; i < 64; ++i) {
                const int k = i / 8;
                int s = grids.envelope[c][j][k];
                if (j >= 4) {
                    // With an envelope of 40, a grid-2 value of 5, an average of 2 and a deviation
                    // of -1, the scale is 40 - 7 + 1 = 34. Below subband 4 the envelope is used as
                    // it is.
                    s -= grids.grid2[c][g][i] + grids.grid3Average[c][j - 4];
                    if (j < grids.grid3Limit) s -= grids.grid3[c][j - 4][k];
                }
                grids.scale[c][j][i] = static_cast<int8_t>(s);
            }
        }
    }
}

namespace {

#if defined(__SSE2__)
// quantizeSample of four samples at once: the index is the number of the quantiser's rising
// thresholds the sample passes (a NaN passes none, as in the plain comparisons).
template <int Type> __m128i quantizeSample4(__m128 s) {
    // A passed comparison gives a lane of all ones, which is -1 as an integer, so subtracting the
    // mask counts one up. With Type 3, s = 0.3 passes three thresholds and gets index 3.
    __m128i index = _mm_setzero_si128();
    const auto passes = [&](__m128 mask) { index = _mm_sub_epi32(index, _mm_castps_si128(mask)); };
    if constexpr (Type == 1) {
        passes(_mm_cmpge_ps(s, _mm_setzero_ps()));
    } else if constexpr (Type == 2) {
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(-0.33f)));
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(0.33f)));
    } else if constexpr (Type == 3) {
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(-0.625f)));
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(-0.1875f)));
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(0.1875f)));
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(0.625f)));
    } else {
        static_assert(Type == 4);
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(-0.7916667f)));
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(-0.4583333f)));
        passes(_mm_cmpgt_ps(s, _mm_set1_ps(-0.125f)));
        passes(_mm_cmpge_ps(s, _mm_set1_ps(0.125f)));
        passes(_mm_cmpge_ps(s, _mm_set1_ps(0.375f)));
        passes(_mm_cmpge_ps(s, _mm_set1_ps(0.625f)));
        passes(_mm_cmpge_ps(s, _mm_set1_ps(0.875f)));
    }
    return index;
}
#endif

// The 128 samples of one subband scaled by the reciprocals of their pairs' scale indices and
// quantised with the quantiser of Type, as lbrenc_QuantizeTwoSbSamples does pair by pair.
template <int Type> void quantizeSubband(float* x, int16_t* indices, const int8_t* scale) {
    const LevelTable& table = levelTable();
#if defined(__SSE2__)
    if constexpr (Type >= 1 && Type <= 4) {
        for (int n = 0; n < 128; n += 8) {
            __m128i index[2];
            for (int h = 0; h < 2; ++h) {
                // Four samples make two pairs with their own scales, hence each reciprocal twice.
                // For n = 8 and h = 1 the samples are 12 to 15 and the scales are entries 6 and 7.
                const int i = (n + 4 * h) / 2; // the first of two pairs
                const float r0 = table.reciprocal[levelSlot(scale[i])];
                const float r1 = table.reciprocal[levelSlot(scale[i + 1])];
                const __m128 s = _mm_mul_ps(_mm_loadu_ps(x + n + 4 * h), _mm_setr_ps(r0, r0, r1, r1));
                _mm_storeu_ps(x + n + 4 * h, s);
                index[h] = quantizeSample4<Type>(s);
            }
            // The pack saturates to 16 bits, which changes nothing here because the indices do not
            // exceed 7.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(indices + n), _mm_packs_epi32(index[0], index[1]));
        }
        return;
    }
#endif
    for (int n = 0; n < 128; ++n) {
        x[n] *= table.reciprocal[levelSlot(scale[n / 2])];
        indices[n] = static_cast<int16_t>(quantizeSample(x[n], Type));
    }
}

} // namespace

// Besides filling grids.quantised this replaces residual.samples with the scaled samples. The
// level measurements and grid corrections work on the unscaled samples, so they have to be
// finished before this call.
void lbrenc_QuantizeSubbandSamples(LbrEncGrids& grids, LbrEncResidual& residual,
                                   const uint8_t types[][kLbrEncResidualSubbands]) {
    const int nsub = residual.subbands;
    for (int c = 0; c < residual.codedChannels; ++c) {
        for (int j = 0; j < nsub; ++j) {
            float* x = residual.samples[c][j];
            int16_t* q = grids.quantised[c][j];
            const int8_t* scale = grids.scale[c][j];
            switch (lbrenc_SubbandType(residual, types, c, j)) {
            case 1:
                quantizeSubband<1>(x, q, scale);
                break;
            case 2:
                quantizeSubband<2>(x, q, scale);
                break;
            case 3:
                quantizeSubband<3>(x, q, scale);
                break;
            case 4:
                quantizeSubband<4>(x, q, scale);
                break;
            case 5:
                quantizeSubband<5>(x, q, scale);
                break;
            default: // no quantiser: index 0 throughout
                quantizeSubband<0>(x, q, scale);
                break;
            }
        }
    }
    // Runs over all channel slots, not just the coded ones, so flags from an earlier frame with
    // more channels are cleared.
    for (int c = 0; c < kLbrEncResidualChannels; ++c) {
        for (int j = 0; j < nsub; ++j) {
            uint8_t flag = 0;
            if (c < residual.codedChannels && lbrenc_SubbandType(residual, types, c, j) == 2) {
                int counts[3] = {0, 0, 0};
                for (int t = 0; t < 128; ++t)
                    ++counts[std::clamp<int>(grids.quantised[c][j][t], 0, 2)];
                // Set for type 2 when the middle index is frequent enough. Among 128 samples, 51
                // middle ones leave 77 others and 9 * 77 / 14 = 49, so the flag is set; 50 leave
                // 78 and give 50, which is not exceeded.
                flag = counts[1] > (9 * (counts[0] + counts[2])) / 14 ? 1 : 0;
            }
            grids.codingFlag[c][j] = flag;
        }
    }
}

namespace {

// Largest difference a replaced sample may have, by type: a little over half a quantiser step.
constexpr float kReplaceTolerance[6] = {1.175f, 1.175f, 0.80625f, 0.5f, 0.3125f, 0.21875f};
// Cost of a group of 32 samples by type.
constexpr int kGroupCost[6] = {32, 32, 50, 75, 96, 128};

// Whether the 32 samples at x are stood in for by those at m within tolerance t.
bool replaceable(const float* x, const float* m, float t) {
    float energy = 0.0f;
    int over = 0, run = 0, longest = 0;
    bool peak = false;
    for (int i = 0; i < 32; ++i) {
        const float d = std::abs(x[i] - m[i]);
        energy += d * d;
        if (d > t) {
            ++over;
            longest = std::max(longest, ++run);
        } else {
            run = 0;
        }
        peak = peak || d > 2.0f * t;
    }
    // The first test says that the root mean square difference is below t, in decibels, and the
    // tiny addend keeps the logarithm finite for identical groups. At most two samples may differ
    // by more than t, and none by more than 2t.
    return 10.0f * std::log10(energy / 32.0f + 1e-18f) < 20.0f * std::log10(t) && over < 3 && longest < 3 &&
           !peak;
}

} // namespace

void lbrenc_CanReplaceSBSamples(const LbrEncResidual& residual,
                                const uint8_t types[][kLbrEncResidualSubbands], int highGridCount,
                                uint8_t (*flags)[kLbrEncResidualSubbands][4], float* shares) {
    // For channels from the third on, bit m of a flag tells that channel m, 0 or 1, can stand in
    // for a group of 32 samples. The shares then say what part of a pair's cost this would save.
    const int nsub = residual.subbands, coded = residual.codedChannels;
    const int pairs = (coded + 1) / 2;
    // Pair 0 is the source of the replacements and is not visited by the loop below, so its share
    // stays at the 0 set here.
    for (int p = 0; p < pairs; ++p)
        shares[p] = 0.0f;
    int64_t total = 0, saved = 0;
    for (int c = 2; c < coded; ++c) {
        std::fill(&flags[c - 2][0][0], &flags[c - 2][0][0] + kLbrEncResidualSubbands * 4, uint8_t{0});
        for (int j = 3; j < nsub; ++j) {
            // The tolerances are on the scale of the quantiser, where type 5 has steps of 0.175
            // and a tolerance of 0.21875, so the samples must already be scaled. The table has six
            // entries, which limits the types to 0 to 5.
            const float t = kReplaceTolerance[lbrenc_SubbandType(residual, types, c, j)];
            for (int g = 0; g < 4; ++g) {
                for (int m = 0; m < 2; ++m) {
                    if (replaceable(residual.samples[c][j] + 32 * g, residual.samples[m][j] + 32 * g, t)) {
                        flags[c - 2][j][g] = static_cast<uint8_t>(flags[c - 2][j][g] | (1 << m));
                    }
                }
            }
        }
        // Counts the subbands below highGridCount, including the first three. Their flags stay 0,
        // so they add to the total but not to the saving.
        for (int k = 0; k < std::min(highGridCount, nsub); ++k) {
            const int cost = kGroupCost[lbrenc_SubbandType(residual, types, c, k)];
            for (int g = 0; g < 4; ++g) {
                total += cost;
                if (flags[c - 2][k][g] != 0) saved += cost;
            }
        }
        // The counters run across both channels of a pair and are closed on the odd one, or on the
        // last channel if it has no partner. With 5 coded channels, 2 and 3 give shares[1] and 4
        // alone gives shares[2].
        if ((c & 1) != 0 || c == coded - 1) {
            shares[c / 2] = total > 0 ? static_cast<float>(saved) / static_cast<float>(total) : 0.0f;
            total = saved = 0;
        }
    }
}

namespace {

// The prediction-error coefficients that cover block `block` of subband `subband`: block 0 the
// previous frame's last set, blocks 1-4 the first half's, 5-7 the second's (subband 2: the one set).
void blockFilter(const LbrEncPrediction& prediction, int channel, int subband, int block, float* a) {
    // For subband 0, block 0 reads previous[1], blocks 1 to 4 read index[0] and blocks 5 to 7 read
    // index[1]. Subband 2 stays at half 0 throughout.
    const int half = subband < 2 && (block == 0 || block >= 5) ? 1 : 0;
    const uint8_t* index =
        block == 0 ? prediction.previous[half][channel][subband] : prediction.index[half][channel][subband];
    int q[kLbrEncLpcOrder];
    for (int i = 0; i < kLbrEncLpcOrder; ++i)
        q[i] = index[i];
    lbr_GetLPC(q, a, kLbrEncLpcOrder, kLbrEncLpcBits);
}

} // namespace

namespace {

// The prediction-error filters of a pair's channels for one block of subbands 0-2.
struct PairFilters {
    float a[2][kLbrEncLpcOrder];
};

PairFilters pairFilters(const LbrEncResidual& residual, const LbrEncPrediction& prediction, int pair,
                        int subband, int block) {
    // Starts zeroed, so subband 3, which is not predicted, and a missing second channel have
    // defined coefficients. The filters do not depend on the tried offsets, so a caller reads them
    // once per block.
    PairFilters f{};
    const int c = 2 * pair;
    const int channels = std::min(2, residual.codedChannels - c);
    if (subband < 3) {
        for (int e = 0; e < channels; ++e)
            blockFilter(prediction, c + e, subband, block, f.a[e]);
    }
    return f;
}

// lbrenc_Grid1QuantizationError with the block's filters already read.
float grid1Error(LbrEncGrids& grids, LbrEncResidual& residual, const PairFilters& filters,
                 const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev, int pair,
                 int subband, int block, int offset1, int offset2, bool update) {
    // Runs one block through the loop of prediction, stereo mapping, quantiser and inverse
    // mapping, and returns the summed weighted error at the given envelope offsets. With update
    // off nothing is written, so offsets can be compared from the same starting state.
    const int c = 2 * pair;
    const int channels = std::min(2, residual.codedChannels - c);
    const int type = types[pair][residual.position[pair][subband]];
    const int offsets[2] = {offset1, offset2};
    float level[2], reciprocal[2];
    for (int e = 0; e < channels; ++e) {
        lbrenc_XLawToLinear(grids.envelope[c + e][subband][block] + offsets[e], &level[e], &reciprocal[e]);
    }
    const int at = 16 * block;
    float error = 0.0f;
    // Subband 3 has no prediction loop: its samples are measured directly, one channel after the
    // other, and update has no effect.
    if (subband == 3) {
        for (int e = 0; e < channels; ++e) {
            for (int t = 0; t < 16; ++t) {
                error += weightedError(residual.samples[c + e][3][at + t], level[e], reciprocal[e], type);
            }
        }
        return error;
    }
    const bool midSide = subband < residual.stereoLimit;
    // Below the stereo limit this flag turns mid/side on. From the limit on it only gives the sign
    // applied to a swapped channel, and without a swap it has no effect.
    const uint8_t msFlag = channels == 2 ? residual.midSide[pair][subband][block] : 0;
    const uint8_t swap = channels == 2 && !midSide ? residual.swap[pair][subband][block] : 0;
    const float sign = msFlag != 0 ? -1.0f : 1.0f;
    const auto& a = filters.a;
    // Sample t of the block sits at 16 + t, so the prediction for t = 0 reaches back from y[15]
    // into the history. The filter order may not exceed the 16 history samples.
    float y[2][32]; // the history, then this block's reconstruction
    for (int e = 0; e < channels; ++e)
        std::copy_n(grids.synthesis[c + e][subband], 16, y[e]);
    for (int t = 0; t < 16; ++t) {
        float pred[2] = {0.0f, 0.0f}, x[2] = {0.0f, 0.0f}, target[2] = {0.0f, 0.0f};
        for (int e = 0; e < channels; ++e) {
            for (int k = 0; k < kLbrEncLpcOrder; ++k)
                pred[e] += a[e][k] * y[e][16 + t - 1 - k];
            x[e] = residual.filterCopy[c + e][subband][at + t];
            // The prediction runs on reconstructed values, not on the input, so an early quantiser
            // error influences later samples. That is why an offset has to be judged by running
            // the whole block. The input comes from filterCopy, which the update leaves alone.
            target[e] = x[e] + pred[e];
        }
        float combined[2] = {target[0], target[1]};
        if (channels == 2) {
            if (midSide && msFlag != 0) {
                combined[0] = target[0] + target[1];
                combined[1] = target[0] - target[1];
            } else if (!midSide && swap != 0) {
                combined[0] = sign * target[1];
                combined[1] = target[0];
            }
        }
        float r[2] = {0.0f, 0.0f};
        for (int e = 0; e < channels; ++e) {
            if (update) residual.samples[c + e][subband][at + t] = combined[e];
            r[e] = quantizeDequantize(combined[e] * reciprocal[e], type) * level[e];
            error += reconstructionError(r[e], combined[e], type);
        }
        float plain[2] = {r[0], r[1]};
        if (channels == 2) {
            // Undoes the mapping so that the history is per channel again. Targets 5 and 3 become
            // 8 and 2, and (8 + 2) / 2 and (8 - 2) / 2 give them back. In the swapped case the
            // sign is applied twice and cancels.
            if (midSide && msFlag != 0) {
                plain[0] = (r[0] + r[1]) / 2.0f;
                plain[1] = (r[0] - r[1]) / 2.0f;
            } else if (!midSide && swap != 0) {
                plain[0] = r[1];
                plain[1] = sign * r[0];
            }
        }
        for (int e = 0; e < channels; ++e) {
            float next = plain[e] - pred[e];
            // With type 1 the history takes the input itself, whatever the weak mask says. With a
            // weak subband 0 it takes 3/8 of the reconstruction and 5/8 of the input: 8 and 16
            // give (24 + 80) / 8 = 13.
            if (type == 1) {
                next = x[e];
            } else if (subband == 0 && weakMaskPrev != nullptr && weakMaskPrev[pair] != 0) {
                next = (3.0f * (plain[e] - pred[e]) + 5.0f * x[e]) / 8.0f;
            }
            y[e][16 + t] = next;
        }
    }
    if (update) {
        for (int e = 0; e < channels; ++e)
            std::copy_n(y[e] + 16, 16, grids.synthesis[c + e][subband]);
    }
    return error;
}

// Whether the two channels of a pair stay apart in one block: each channel's reconstruction, and so
// each of its error terms, then depends on its own offset only.
bool channelsApart(const LbrEncResidual& residual, int pair, int subband, int block) {
    // A lone channel has nothing to be coupled with, and subband 3 is measured channel by channel.
    // From the stereo limit on only the swap couples the channels, since the mid/side flag is then
    // a mere sign.
    const int c = 2 * pair;
    if (residual.codedChannels - c < 2 || subband == 3) return true;
    if (subband < residual.stereoLimit) return residual.midSide[pair][subband][block] == 0;
    return residual.swap[pair][subband][block] == 0;
}

// What one channel's closed loop gives at the offsets -1, 0 and +1 (index d + 1) when
// channelsApart holds: the error terms grid1Error adds up (terms[t] that of sample t) and, for
// subbands 0-2, the samples it quantised and the reconstruction it carries to the next block, as
// its update mode writes them at that offset.
struct OffsetRuns {
    // For subband 3 only the terms are filled; the other two arrays stay uninitialised and must
    // not be read.
    float terms[3][16];
    float target[3][16];
    float history[3][16];
};

#if !defined(__SSE2__)
// One channel's run at one offset, each value worked out with the same operations as grid1Error.
void channelRun(const LbrEncGrids& grids, const LbrEncResidual& residual, const PairFilters& filters,
                const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev, int pair,
                int subband, int block, int e, int offset, OffsetRuns& run) {
    const int c = 2 * pair + e, d = offset + 1;
    const int type = types[pair][residual.position[pair][subband]];
    float level, reciprocal;
    lbrenc_XLawToLinear(grids.envelope[c][subband][block] + offset, &level, &reciprocal);
    const int at = 16 * block;
    if (subband == 3) {
        for (int t = 0; t < 16; ++t)
            run.terms[d][t] = weightedError(residual.samples[c][3][at + t], level, reciprocal, type);
        return;
    }
    const float* a = filters.a[e];
    const bool weak = subband == 0 && weakMaskPrev != nullptr && weakMaskPrev[pair] != 0;
    float y[32];
    std::copy_n(grids.synthesis[c][subband], 16, y);
    for (int t = 0; t < 16; ++t) {
        float pred = 0.0f;
        for (int k = 0; k < kLbrEncLpcOrder; ++k)
            pred += a[k] * y[16 + t - 1 - k];
        const float x = residual.filterCopy[c][subband][at + t];
        const float target = x + pred;
        const float r = quantizeDequantize(target * reciprocal, type) * level;
        run.terms[d][t] = reconstructionError(r, target, type);
        float next = r - pred;
        if (type == 1) {
            next = x;
        } else if (weak) {
            next = (3.0f * (r - pred) + 5.0f * x) / 8.0f;
        }
        y[16 + t] = next;
        run.target[d][t] = target;
        run.history[d][t] = next;
    }
}
#endif

#if defined(__SSE2__)
// The runs of the first Channels channels of the pair at the offsets -1, 0 and +1, the three
// offsets side by side in the lanes of a register with the same operations per lane (the fourth
// lane repeats offset 0). The channels' loops are independent and go step by step together, so
// one's arithmetic fills the other's waits.
template <int Type, int Channels>
void pairRunsOfOffsets(const LbrEncGrids& grids, const LbrEncResidual& residual, const PairFilters& filters,
                       const uint8_t* weakMaskPrev, int pair, int subband, int block, OffsetRuns* runs) {
    __m128 levels[Channels], reciprocals[Channels];
    for (int e = 0; e < Channels; ++e) {
        float level[4], reciprocal[4];
        for (int d = -1; d <= 2; ++d) {
            // Lanes 0 to 2 hold offsets -1, 0 and +1, so the lane number equals the first index of
            // the OffsetRuns arrays. The unused fourth lane gets a valid offset just to keep its
            // arithmetic defined.
            lbrenc_XLawToLinear(grids.envelope[2 * pair + e][subband][block] + (d < 2 ? d : 0), &level[d + 1],
                                &reciprocal[d + 1]);
        }
        levels[e] = _mm_loadu_ps(level);
        reciprocals[e] = _mm_loadu_ps(reciprocal);
    }
    const int at = 16 * block;
    float out[Channels][3][16][4];
    if (subband == 3) {
        for (int e = 0; e < Channels; ++e) {
            for (int t = 0; t < 16; ++t) {
                const __m128 x = _mm_set1_ps(residual.samples[2 * pair + e][3][at + t]);
                const __m128 r =
                    _mm_mul_ps(quantizeDequantize4<Type>(_mm_mul_ps(x, reciprocals[e])), levels[e]);
                _mm_storeu_ps(out[e][0][t], weightedError4<Type>(r, x));
            }
        }
    } else {
        const bool weak = subband == 0 && weakMaskPrev != nullptr && weakMaskPrev[pair] != 0;
        // All lanes start from the same history and then drift apart, because each lane feeds back
        // its own reconstruction.
        __m128 y[Channels][32];
        for (int e = 0; e < Channels; ++e) {
            for (int t = 0; t < 16; ++t)
                y[e][t] = _mm_set1_ps(grids.synthesis[2 * pair + e][subband][t]);
        }
        for (int t = 0; t < 16; ++t) {
            for (int e = 0; e < Channels; ++e) {
                const float* a = filters.a[e];
                __m128 pred = _mm_setzero_ps();
                for (int k = 0; k < kLbrEncLpcOrder; ++k)
                    pred = _mm_add_ps(pred, _mm_mul_ps(_mm_set1_ps(a[k]), y[e][16 + t - 1 - k]));
                const __m128 x = _mm_set1_ps(residual.filterCopy[2 * pair + e][subband][at + t]);
                const __m128 target = _mm_add_ps(x, pred);
                const __m128 r =
                    _mm_mul_ps(quantizeDequantize4<Type>(_mm_mul_ps(target, reciprocals[e])), levels[e]);
                _mm_storeu_ps(out[e][0][t], weightedError4<Type>(r, target));
                __m128 next = _mm_sub_ps(r, pred);
                if constexpr (Type == 1) {
                    next = x;
                } else if (weak) {
                    next = _mm_div_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(3.0f), _mm_sub_ps(r, pred)),
                                                 _mm_mul_ps(_mm_set1_ps(5.0f), x)),
                                      _mm_set1_ps(8.0f));
                }
                y[e][16 + t] = next;
                _mm_storeu_ps(out[e][1][t], target);
                _mm_storeu_ps(out[e][2][t], next);
            }
        }
    }
    // Moves the results from sample-major lanes to one row per offset. Subband 3 wrote only the
    // error terms, so copying the other two kinds would read uninitialised memory.
    const int kinds = subband == 3 ? 1 : 3;
    for (int e = 0; e < Channels; ++e) {
        float(*to[3])[16] = {runs[e].terms, runs[e].target, runs[e].history};
        for (int kind = 0; kind < kinds; ++kind) {
            for (int d = 0; d < 3; ++d) {
                for (int t = 0; t < 16; ++t)
                    to[kind][d][t] = out[e][kind][t][d];
            }
        }
    }
}
#endif

// Calls run(std::integral_constant<int, T>{}) with T the quantiser type (6 for any above 5).
template <typename Run> void withQuantiserType(int type, Run run) {
    // The chosen type reaches the callback as the type of its argument, so a generic lambda can
    // use it as a template constant.
    switch (type) {
    case 0:
        return run(std::integral_constant<int, 0>{});
    case 1:
        return run(std::integral_constant<int, 1>{});
    case 2:
        return run(std::integral_constant<int, 2>{});
    case 3:
        return run(std::integral_constant<int, 3>{});
    case 4:
        return run(std::integral_constant<int, 4>{});
    case 5:
        return run(std::integral_constant<int, 5>{});
    default:
        return run(std::integral_constant<int, 6>{});
    }
}

#if defined(__SSE2__)
// grid1Error (update off) of a pair whose channels are coupled in the block (mid/side or swapped),
// for the nine offset pairs at once: errors[3 * (d1 + 1) + d2 + 1]. Lane l of register g runs
// offset pair 4 * g + l (lanes past the ninth repeat offsets 0, 0), with grid1Error's operations
// per lane; the three registers' loops are independent and go step by step together.
template <int Type>
void coupledErrorsOfOffsets(const LbrEncGrids& grids, const LbrEncResidual& residual,
                            const PairFilters& filters, const uint8_t* weakMaskPrev, int pair, int subband,
                            int block, float* errors) {
    constexpr int kGroups = 3;
    const int c = 2 * pair;
    __m128 levels[kGroups][2], reciprocals[kGroups][2];
    for (int g = 0; g < kGroups; ++g) {
        for (int e = 0; e < 2; ++e) {
            float level[4], reciprocal[4];
            for (int l = 0; l < 4; ++l) {
                // Lane 2 of register 1 is pair i = 6, which gives offset 6 / 3 - 1 = 1 for the
                // first channel and 6 % 3 - 1 = -1 for the second. Lanes past the ninth use i = 4,
                // offsets 0 and 0.
                const int i = 4 * g + l < 9 ? 4 * g + l : 4;
                const int offset = (e == 0 ? i / 3 : i % 3) - 1;
                lbrenc_XLawToLinear(grids.envelope[c + e][subband][block] + offset, &level[l],
                                    &reciprocal[l]);
            }
            levels[g][e] = _mm_loadu_ps(level);
            reciprocals[g][e] = _mm_loadu_ps(reciprocal);
        }
    }
    // The coupling flags are not tested again: below the stereo limit the block is taken as
    // mid/side, otherwise as swapped. The function may therefore be called only when channelsApart
    // is false.
    const bool midSide = subband < residual.stereoLimit;
    const __m128 sign = _mm_set1_ps(residual.midSide[pair][subband][block] != 0 ? -1.0f : 1.0f);
    const bool weak = subband == 0 && weakMaskPrev != nullptr && weakMaskPrev[pair] != 0;
    const int at = 16 * block;
    __m128 y[kGroups][2][32];
    for (int g = 0; g < kGroups; ++g) {
        for (int e = 0; e < 2; ++e) {
            for (int t = 0; t < 16; ++t)
                y[g][e][t] = _mm_set1_ps(grids.synthesis[c + e][subband][t]);
        }
    }
    __m128 error[kGroups] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (int t = 0; t < 16; ++t) {
        const __m128 x[2] = {_mm_set1_ps(residual.filterCopy[c][subband][at + t]),
                             _mm_set1_ps(residual.filterCopy[c + 1][subband][at + t])};
        for (int g = 0; g < kGroups; ++g) {
            __m128 pred[2], target[2];
            for (int e = 0; e < 2; ++e) {
                pred[e] = _mm_setzero_ps();
                for (int k = 0; k < kLbrEncLpcOrder; ++k)
                    pred[e] = _mm_add_ps(pred[e],
                                         _mm_mul_ps(_mm_set1_ps(filters.a[e][k]), y[g][e][16 + t - 1 - k]));
                target[e] = _mm_add_ps(x[e], pred[e]);
            }
            __m128 combined[2];
            if (midSide) {
                combined[0] = _mm_add_ps(target[0], target[1]);
                combined[1] = _mm_sub_ps(target[0], target[1]);
            } else {
                combined[0] = _mm_mul_ps(sign, target[1]);
                combined[1] = target[0];
            }
            __m128 r[2];
            for (int e = 0; e < 2; ++e) {
                r[e] = _mm_mul_ps(quantizeDequantize4<Type>(_mm_mul_ps(combined[e], reciprocals[g][e])),
                                  levels[g][e]);
                error[g] = _mm_add_ps(error[g], weightedError4<Type>(r[e], combined[e]));
            }
            __m128 plain[2];
            if (midSide) {
                plain[0] = _mm_div_ps(_mm_add_ps(r[0], r[1]), _mm_set1_ps(2.0f));
                plain[1] = _mm_div_ps(_mm_sub_ps(r[0], r[1]), _mm_set1_ps(2.0f));
            } else {
                plain[0] = r[1];
                plain[1] = _mm_mul_ps(sign, r[0]);
            }
            for (int e = 0; e < 2; ++e) {
                __m128 next = _mm_sub_ps(plain[e], pred[e]);
                if constexpr (Type == 1) {
                    next = x[e];
                } else if (weak) {
                    next = _mm_div_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(3.0f), _mm_sub_ps(plain[e], pred[e])),
                                                 _mm_mul_ps(_mm_set1_ps(5.0f), x[e])),
                                      _mm_set1_ps(8.0f));
                }
                y[g][e][16 + t] = next;
            }
        }
    }
    float lanes[kGroups][4];
    for (int g = 0; g < kGroups; ++g)
        _mm_storeu_ps(lanes[g], error[g]);
    for (int i = 0; i < 9; ++i)
        errors[i] = lanes[i / 4][i % 4];
}
#endif

// grid1Error (update off) of a coupled pair at the nine offset pairs: errors[3 * (d1 + 1) + d2 + 1].
void coupledErrorsAtOffsets(LbrEncGrids& grids, LbrEncResidual& residual, const PairFilters& filters,
                            const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev,
                            int pair, int subband, int block, float* errors) {
#if defined(__SSE2__)
    const auto run = [&](auto of) {
        coupledErrorsOfOffsets<decltype(of)::value>(grids, residual, filters, weakMaskPrev, pair, subband,
                                                    block, errors);
    };
    withQuantiserType(types[pair][residual.position[pair][subband]], run);
#else
    // Without vectors the nine pairs are nine separate runs, and update stays off so that they all
    // start from the same history.
    for (int i = 0; i < 9; ++i) {
        errors[i] = grid1Error(grids, residual, filters, types, weakMaskPrev, pair, subband, block, i / 3 - 1,
                               i % 3 - 1, false);
    }
#endif
}

// The runs of the pair's first `channels` channels at the offsets -1, 0 and +1 into runs[e].
void pairRunsAtOffsets(const LbrEncGrids& grids, const LbrEncResidual& residual, const PairFilters& filters,
                       const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev, int pair,
                       int subband, int block, int channels, OffsetRuns* runs) {
#if defined(__SSE2__)
    const auto run = [&](auto of) {
        constexpr int kType = decltype(of)::value;
        if (channels == 2) {
            pairRunsOfOffsets<kType, 2>(grids, residual, filters, weakMaskPrev, pair, subband, block, runs);
        } else {
            pairRunsOfOffsets<kType, 1>(grids, residual, filters, weakMaskPrev, pair, subband, block, runs);
        }
    };
    withQuantiserType(types[pair][residual.position[pair][subband]], run);
#else
    for (int e = 0; e < channels; ++e) {
        for (int d = -1; d <= 1; ++d)
            channelRun(grids, residual, filters, types, weakMaskPrev, pair, subband, block, e, d, runs[e]);
    }
#endif
}

// grid1Error's sum (update off) from the channels' terms, added in its order: subband 3 channel by
// channel, the others sample by sample across the pair.
float sumErrorTerms(const float* first, const float* second, int subband) {
    // Keeping grid1Error's order of additions makes the float sum come out the same, so the chosen
    // offsets do not depend on which route computed them. A null second means the pair has a
    // single channel.
    float error = 0.0f;
    if (subband == 3) {
        for (int t = 0; t < 16; ++t)
            error += first[t];
        if (second != nullptr) {
            for (int t = 0; t < 16; ++t)
                error += second[t];
        }
        return error;
    }
    for (int t = 0; t < 16; ++t) {
        error += first[t];
        if (second != nullptr) error += second[t];
    }
    return error;
}

} // namespace

float lbrenc_Grid1QuantizationError(LbrEncGrids& grids, LbrEncResidual& residual,
                                    const LbrEncPrediction& prediction,
                                    const uint8_t types[][kLbrEncResidualSubbands],
                                    const uint8_t* weakMaskPrev, int pair, int subband, int block,
                                    int offset1, int offset2, bool update) {
    // Decodes the filters on every call. The search in lbrenc_Correct1stGrid avoids this by
    // reading them once per block and using the inner functions directly.
    return grid1Error(grids, residual, pairFilters(residual, prediction, pair, subband, block), types,
                      weakMaskPrev, pair, subband, block, offset1, offset2, update);
}

void lbrenc_CorrectScalefactors(LbrEncGrids& grids, LbrEncResidual& residual,
                                const LbrEncPrediction& prediction,
                                const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev,
                                bool warmUp) {
    // During warm-up the closed-loop correction is skipped, so subbands 0 to 2 keep their samples
    // and synthesis history. The second call ends by compiling the scales, which read the envelope
    // of subbands 0 to 3, so it has to come after the first-grid correction.
    if (!warmUp) lbrenc_Correct1stGrid(grids, residual, prediction, types, weakMaskPrev);
    lbrenc_CorrectHigherGrids(grids, residual, types);
}

void lbrenc_Correct1stGrid(LbrEncGrids& grids, LbrEncResidual& residual, const LbrEncPrediction& prediction,
                           const uint8_t types[][kLbrEncResidualSubbands], const uint8_t* weakMaskPrev) {
    for (int c = 0; c < residual.codedChannels; c += 2) {
        const int p = c / 2;
        const bool pair = c + 1 < residual.codedChannels;
        const int channels = pair ? 2 : 1;
        for (int j = 0; j < std::min(4, residual.subbands); ++j) {
            // Blocks must go in time order, since each leaves the reconstruction in
            // grids.synthesis that the next one predicts from. The choice for a block is final and
            // is not revisited when later blocks turn out worse.
            for (int b = 0; b < 8; ++b) {
                float best = 0.0f;
                int chosen[2] = {0, 0};
                bool first = true;
                const PairFilters filters = pairFilters(residual, prediction, p, j, b);
                // Apart, each channel's loop is run once per offset (three, not nine, runs of the
                // prediction loop) and each pair of offsets only adds up their terms in the usual order.
                const bool apart = channelsApart(residual, p, j, b);
                OffsetRuns runs[2];
                float coupled[9];
                if (apart) {
                    pairRunsAtOffsets(grids, residual, filters, types, weakMaskPrev, p, j, b, channels, runs);
                } else {
                    coupledErrorsAtOffsets(grids, residual, filters, types, weakMaskPrev, p, j, b, coupled);
                }
                for (int d1 = -1; d1 <= 1; ++d1) {
                    // A channel without a partner has only offset 0 in this loop, so three
                    // candidates are compared instead of nine.
                    for (int d2 = pair ? -1 : 0; d2 <= (pair ? 1 : 0); ++d2) {
                        const float e = apart ? sumErrorTerms(runs[0].terms[d1 + 1],
                                                              pair ? runs[1].terms[d2 + 1] : nullptr, j)
                                              : coupled[3 * (d1 + 1) + d2 + 1];
                        // The first candidate is taken whatever its error is, and later ones must
                        // be strictly better, so a tie goes to the pair tried earlier, the lower
                        // offset.
                        if (first || e < best) {
                            best = e;
                            chosen[0] = d1;
                            chosen[1] = d2;
                            first = false;
                        }
                    }
                }
                // The update at the corrected envelope is the chosen offsets' run unless the envelope
                // was clamped at 0 (then its level is not the one the run had).
                bool reuse = apart;
                for (int e = 0; e < channels; ++e) {
                    // In these subbands the first grid and the envelope move by the same offset,
                    // but each is held at 0 by itself, as their values may differ. An envelope of
                    // 0 with offset -1 is stored as 0 although the run used the negative level.
                    const int v = grids.grid1[c + e][j][b] + chosen[e];
                    const int w = grids.envelope[c + e][j][b] + chosen[e];
                    reuse = reuse && w >= 0;
                    grids.grid1[c + e][j][b] = static_cast<int8_t>(std::max(v, 0));
                    grids.envelope[c + e][j][b] = static_cast<int8_t>(std::max(w, 0));
                }
                if (j < 3 && reuse) {
                    for (int e = 0; e < channels; ++e) {
                        // Same result as an update run: the samples become the targets that will
                        // be quantised, input plus prediction, and the history passes to the next
                        // block.
                        std::copy_n(runs[e].target[chosen[e] + 1], 16, residual.samples[c + e][j] + 16 * b);
                        std::copy_n(runs[e].history[chosen[e] + 1], 16, grids.synthesis[c + e][j]);
                    }
                } else if (j < 3) {
                    // Needed for coupled channels, whose search kept only errors, and after
                    // clamping. The offsets are 0 because the stored envelope already contains the
                    // chosen ones.
                    grid1Error(grids, residual, filters, types, weakMaskPrev, p, j, b, 0, 0, true);
                }
            }
        }
    }
}
