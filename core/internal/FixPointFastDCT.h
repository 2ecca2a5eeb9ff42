// Fixed-point (Q23) fast DCT-IV of the 32-band and 64-band synthesis banks, bit-exact in the
// encoder and in the decoder.
//
// Each object owns its two matrices (new[]; released by the destructor): the 8x8 DCT-IV kernel
// M8[i][k] = round(2^23 cos(pi (2i+1)(2k+1) / 32)) and the 8x7 matrix
// L[i][k-1] = round(2^23 cos(pi (2i+1) k / 16)), k = 1..7, of an 8-point DCT-III whose
// coefficient for input 0 is an implicit 1.0. The saturation width W (bits) is 24 in the
// encoder; the decoder passes 24 or 32. At W = 32 no headroom pre-shift is made. Values
// leaving the W-bit range are clamped silently. `in` is used as scratch and is overwritten.
#pragma once

#include <cstdint>

class CFixPointFastDCTBase {
  public:
    CFixPointFastDCTBase(const CFixPointFastDCTBase&) = delete;
    CFixPointFastDCTBase& operator=(const CFixPointFastDCTBase&) = delete;

    // v[i] = clamp((sum_k M8[i][k] x[k] + 2^22) >> 23), i < n.
    void MatrixMultiply(int* x, int* matrix, int* y, unsigned n = 8);
    // v[i] = clamp(((x[0] << 23) + sum_{k=1..7} L[i][k] x[k] + 2^22) >> 23), i < n.
    void LCU_MatrixMultiply(int* x, int* matrix, int* y, unsigned n = 8);

    bool m_bReady = false;       // both matrices loaded
    int* m_pLCUMatrix = nullptr; // 56 values, 8 rows of 7
    int* m_p8x8Matrix = nullptr; // 64 values
    unsigned m_nuWidth = 24;     // saturation width W in bits: 24 or 32

  private:
    int64_t m_nMax = 0x7FFFFF;  // 2^(W-1) - 1
    int64_t m_nMin = -0x800000; // -2^(W-1)

  protected:
    explicit CFixPointFastDCTBase(unsigned width);
    ~CFixPointFastDCTBase();
    // The whole transform on `total` (32 or 64) values; headroom test over the first 32.
    template <int total> void Transform(int* in, int* out);
    // Four 32-point transforms, entry k of transform j at in[4k + j] and out[4k + j].
    void Transform32Lanes4(const int* in, int* out);
    // Eight 32-point transforms in 32-bit lanes, entry k of transform j at in[8k + j] and
    // out[8k + j]; false (nothing written) unless the vector forms run, W is 24 and every input
    // lies within +-2^25.
    bool Transform32Lanes8(const int* in, int* out);
    int32_t Sat(int64_t v) const;
};

class CFixPointFastDCT32Band : public CFixPointFastDCTBase {
  public:
    CFixPointFastDCT32Band() : CFixPointFastDCTBase(24) {}
    explicit CFixPointFastDCT32Band(unsigned width) : CFixPointFastDCTBase(width) {}
    // out[k] = 1/4 sum in[n] cos(pi (2k+1)(2n+1) / 128) in Q23; returns 1.
    int FixedPointFastDCT32Bands(int* in, int* out);
    // Four of those at once, bit for bit: entry k of transform j at in[4k + j] and out[4k + j].
    void FixedPointFastDCT32BandsLanes4(const int* in, int* out);
    // Eight of those at once, bit for bit, at width 24 with every input within +-2^25: entry k
    // of transform j at in[8k + j] and out[8k + j]. False, nothing written, where that form does
    // not apply (no vector forms, width 32, a larger input): the caller takes another form.
    bool FixedPointFastDCT32BandsLanes8(const int* in, int* out);
    // Clamps 32 values to the width; returns 1.
    int CheckSaturation32(int* x);
};

class CFixPointFastDCT64Band : public CFixPointFastDCTBase {
  public:
    CFixPointFastDCT64Band() : CFixPointFastDCTBase(24) {}
    explicit CFixPointFastDCT64Band(unsigned width) : CFixPointFastDCTBase(width) {}
    // out[k] = sqrt(2)/8 sum in[n] cos(pi (2k+1)(2n+1) / 256) in Q23; returns 1.
    int FixedPointFastDCT64Bands(int* in, int* out);
    // Clamps 64 values to the width; returns 1.
    int CheckSaturation(int* x);
};
