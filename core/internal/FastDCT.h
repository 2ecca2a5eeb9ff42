// Float fast DCT-IV of the 32-band and 64-band polyphase banks.
//
// FastDCT32Bands: out[k] = 1/4 * sum_n in[n] cos(pi (2k+1)(2n+1) / 128), 32 values.
// FastDCT64Bands: out[k] = sqrt(2)/8 * sum_n in[n] cos(pi (2k+1)(2n+1) / 256), 64 values.
// Both are factored into pre-sum stages (levels N down to 4), one pair rotation stage and
// post-butterfly stages (levels 4 up to N, the last one carrying the scale). `in` is used as
// scratch and is overwritten; `out` must not alias `in`. Nothing is allocated.
#pragma once

void FastDCT32Bands(float* in, float* out);
void FastDCT64Bands(float* in, float* out);

// Four floats that act lane by lane in arithmetic: lane j of each value belongs to transform j.
typedef float FloatLanes4 __attribute__((vector_size(16)));
// Four 32-band transforms at once: in[n] and out[k] hold value n and result k of each. Every lane
// goes through exactly the single-precision operations of FastDCT32Bands in the same order, so
// its results are bit for bit that transform's. `in` is overwritten.
void FastDCT32BandsLanes(FloatLanes4* in, FloatLanes4* out);
// Eight floats, lane j of each belonging to transform j.
typedef float FloatLanes8 __attribute__((vector_size(32)));
// Eight 32-band transforms at once, as FastDCT32BandsLanes forms four (each lane bit for bit
// FastDCT32Bands of its own input), in 256-bit registers: only where the vector forms run
// (UseVectorForms()). `in` is overwritten.
void FastDCT32BandsLanes8(FloatLanes8* in, FloatLanes8* out);
// Sixteen floats, lane j of each belonging to transform j.
typedef float FloatLanes16 __attribute__((vector_size(64)));
// Sixteen 32-band transforms at once, each lane bit for bit FastDCT32Bands of its own input, in
// 512-bit registers: only where the 512-bit forms run (UseAvx512Forms()). `in` is overwritten.
void FastDCT32BandsLanes16(FloatLanes16* in, FloatLanes16* out);

// The stages, each on `total` values in groups of N (the name's level): group 0 takes the
// first pattern, the other groups the second (see FastDCT.cpp).
void mtype432(const float* x, float* y);
void mtype416(const float* x, float* y);
void mtype48(const float* x, float* y);
void mtype44(const float* x, float* y);
void mxx2(float* x);
void mtt44(const float* x, float* y);
void mtt48(const float* x, float* y);
void mtt416(const float* x, float* y);
void tt432(const float* x, float* y);

void mtype464b(const float* x, float* y);
void mtype432b(const float* x, float* y);
void mtype416b(const float* x, float* y);
void mtype48b(const float* x, float* y);
void mtype44b(const float* x, float* y);
void mxx2b(float* x);
void mtt44b(const float* x, float* y);
void mtt48b(const float* x, float* y);
void mtt416b(const float* x, float* y);
void mtt432b(const float* x, float* y);
void mtt464b(const float* x, float* y);
