/*
 * Computes two MD5 digests over the same data in one pass, even when the two contexts stand at
 * different offsets within a block. UpdateBoth brings each context to a block boundary on its own,
 * passes the whole blocks both still have to TransformBoth, and leaves the remainders to
 * MD5Update. TransformBoth interleaves the steps of the two digests, which share no intermediate
 * values, so the processor can overlap their work.
 */
#include "encoder/internal/Md5Both.h"

#include <algorithm>
#include <cstring>

namespace md5both {
namespace {

// The shift s must lie between 1 and 31, as a shift by 32 is undefined; the steps here use 4 to
// 23.
inline uint32_t Rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

// Takes each bit from y where x has a 1 and from z where it has a 0; F2 chooses in the same way
// between x and y, steered by z.
inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t F4(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// The 64 additive constants: the integer part of 2^32 x |sin(i + 1)|.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One step of round R (1 to 4) for both digests: message word K, rotation S, constant I.
#define MD5_STEP2(F, a, b, c, d, a2, b2, c2, d2, K, S, I)                                                    \
    a += F(b, c, d) + x[K] + kT[I];                                                                          \
    a2 += F(b2, c2, d2) + y[K] + kT[I];                                                                      \
    a = Rotl(a, S) + b;                                                                                      \
    a2 = Rotl(a2, S) + b2;

// Each step changes one word, which the next step reads in the place of b. Instead of moving the
// values, the names rotate, and after four steps each is back in its own role.
#define MD5_FOUR(F, I, K0, K1, K2, K3, S0, S1, S2, S3)                                                       \
    MD5_STEP2(F, a, b, c, d, a2, b2, c2, d2, K0, S0, I)                                                      \
    MD5_STEP2(F, d, a, b, c, d2, a2, b2, c2, K1, S1, I + 1)                                                  \
    MD5_STEP2(F, c, d, a, b, c2, d2, a2, b2, K2, S2, I + 2)                                                  \
    MD5_STEP2(F, b, c, d, a, b2, c2, d2, a2, K3, S3, I + 3)

} // namespace

// Works on n whole blocks, with 64 * n readable bytes at each pointer, and updates the state words
// only: padding and the bit count are left to the caller. The two states must be separate arrays.
void TransformBoth(uint32_t sa[4], const uint8_t* pa, uint32_t sb[4], const uint8_t* pb, size_t n) {
    uint32_t a = sa[0], b = sa[1], c = sa[2], d = sa[3];
    uint32_t a2 = sb[0], b2 = sb[1], c2 = sb[2], d2 = sb[3];
    for (size_t block = 0; block < n; ++block, pa += 64, pb += 64) {
        // The words are little-endian, as this machine's.
        uint32_t x[16], y[16];
        std::memcpy(x, pa, 64);
        std::memcpy(y, pb, 64);
        // MD5 adds the state from before a block to the result of its 64 steps, so both states are
        // kept here.
        const uint32_t oa = a, ob = b, oc = c, od = d;
        const uint32_t oa2 = a2, ob2 = b2, oc2 = c2, od2 = d2;
        // After the function come the index of the first constant, four message words and four
        // rotations. Round 1 takes the words in order; later rounds advance by 5, 3 and 7 modulo
        // 16.
        MD5_FOUR(F1, 0, 0, 1, 2, 3, 7, 12, 17, 22)
        MD5_FOUR(F1, 4, 4, 5, 6, 7, 7, 12, 17, 22)
        MD5_FOUR(F1, 8, 8, 9, 10, 11, 7, 12, 17, 22)
        MD5_FOUR(F1, 12, 12, 13, 14, 15, 7, 12, 17, 22)
        MD5_FOUR(F2, 16, 1, 6, 11, 0, 5, 9, 14, 20)
        MD5_FOUR(F2, 20, 5, 10, 15, 4, 5, 9, 14, 20)
        MD5_FOUR(F2, 24, 9, 14, 3, 8, 5, 9, 14, 20)
        MD5_FOUR(F2, 28, 13, 2, 7, 12, 5, 9, 14, 20)
        MD5_FOUR(F3, 32, 5, 8, 11, 14, 4, 11, 16, 23)
        MD5_FOUR(F3, 36, 1, 4, 7, 10, 4, 11, 16, 23)
        MD5_FOUR(F3, 40, 13, 0, 3, 6, 4, 11, 16, 23)
        MD5_FOUR(F3, 44, 9, 12, 15, 2, 4, 11, 16, 23)
        MD5_FOUR(F4, 48, 0, 7, 14, 5, 6, 10, 15, 21)
        MD5_FOUR(F4, 52, 12, 3, 10, 1, 6, 10, 15, 21)
        MD5_FOUR(F4, 56, 8, 15, 6, 13, 6, 10, 15, 21)
        MD5_FOUR(F4, 60, 4, 11, 2, 9, 6, 10, 15, 21)
        a += oa, b += ob, c += oc, d += od;
        a2 += oa2, b2 += ob2, c2 += oc2, d2 += od2;
    }
    sa[0] = a, sa[1] = b, sa[2] = c, sa[3] = d;
    sb[0] = a2, sb[1] = b2, sb[2] = c2, sb[3] = d2;
}

void UpdateBoth(MD5_CTX& a, MD5_CTX& b, const uint8_t* data, size_t n) {
    // Each context first completes the block it holds part of (if any) on its own.
    auto lead = [n](const MD5_CTX& ctx) {
        // The count is in bits: with 10 bytes pending, 54 complete the block. Shorter data is
        // taken whole, which leaves no blocks for the joint pass.
        const size_t pending = static_cast<size_t>((ctx.count >> 3) & 63);
        return pending == 0 ? size_t(0) : std::min(n, 64 - pending);
    };
    const size_t la = lead(a), lb = lead(b);
    MD5Update(&a, data, la);
    MD5Update(&b, data, lb);
    // Then the whole blocks both have from there, together.
    const size_t blocks = std::min((n - la) / 64, (n - lb) / 64);
    if (blocks != 0) {
        TransformBoth(a.state, data + la, b.state, data + lb, blocks);
        // TransformBoth does not touch the counts, and MD5Update needs them for the length and its
        // place in the block; 512 is a block in bits.
        a.count += uint64_t(blocks) * 512;
        b.count += uint64_t(blocks) * 512;
    }
    // The rest each on its own: at most a block more for one of them, and the pending tail.
    const size_t doneA = la + blocks * 64, doneB = lb + blocks * 64;
    MD5Update(&a, data + doneA, n - doneA);
    MD5Update(&b, data + doneB, n - doneB);
}

} // namespace md5both
