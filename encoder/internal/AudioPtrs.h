// The per-band sample record the encode driver hands to its engines.
#pragma once

#include <cstdint>

// Two planes of the same samples, each laid out channel after channel with a fixed stride of
// samples per channel: floating point scaled to 24-bit range, and the integers as read. The
// planes are allocated by the encode driver; the configuration fills them.
struct CAudioPtrs {
    float* m_prSamples = nullptr;   // float plane
    int32_t* m_pnSamples = nullptr; // integer plane
};
