// Chain of interpolators by 2 (x2, x4, x8 stages) for channel sets below the encode rate.
//
// Dormant: the channel set refuses every interpolation factor above 1 before a chain would be
// built, so no running encode reaches this class; it stays a complete, tested facility.
// A chain head owns its stages; each stage owns its output and history bins, not its input.
// Outputs are clipped to 24 bits. Failures throw a text: "Interpolation Factor not valid"
// (constructor), "Memory not configured for storage of results" (Run).
#pragma once

#include <cstdint>

#include "lossless/SampleBin.h"

class CInterpolate {
  public:
    // A chain head with no stages: output = the given bin (not owned), delay 0.
    explicit CInterpolate(CSampleBin<int>* out);
    // A stage on `in` for factor 2, 4 or 8; makes its output bin (twice the input's block
    // length) and history bin (2 x taps) and hands the output to head->m_pOut.
    CInterpolate(CSampleBin<int>* in, unsigned factor, CInterpolate* head);
    ~CInterpolate();
    CInterpolate(const CInterpolate&) = delete;
    CInterpolate& operator=(const CInterpolate&) = delete;

    // Builds the stages of a head for factor 2, 4 or 8 on the channel bin.
    void BuildChain(CSampleBin<int>* channel, unsigned factor);
    // Runs the head's stages in order (x2, x4, x8) over one block.
    void Run();

    CInterpolate* m_pStage2 = nullptr;
    CInterpolate* m_pStage4 = nullptr;
    CInterpolate* m_pStage8 = nullptr;
    CSampleBin<int>* m_pIn = nullptr;      // a stage's input (not owned)
    CSampleBin<int>* m_pOut = nullptr;     // a stage's output (owned); a head's last output
    CSampleBin<int>* m_pHistory = nullptr; // 2 x taps samples (owned)
    const float* m_pTaps = nullptr;
    int m_nCentre = 0; // offset of the pass-through sample
    uint32_t m_nTaps = 0;
    uint32_t m_nDelay = 0; // head: the chain's delay in samples
    int32_t m_nMin = -8388608;
    int32_t m_nMax = 8388607;

  private:
    bool m_bHead = false;
    void RunStage();
    int Tap(const int* x) const;
};
