// An observer of the statistics the core's code tables are designed from: the values each
// Huffman book set codes (per channel of the frame being packed), the predictor of every band
// the analysis tries to predict, and the normalised vectors the high-frequency search is given.
// Only the table-design tools install one; with none installed (the normal case) each call site
// costs one test of a null pointer. The hook is process-wide and not synchronised: the tool that
// installs it encodes one stream at a time.
#pragma once

namespace coreenc {

// The book sets whose values are reported, by the alphabet they code.
enum class EncStatsSet {
    kAbits,       // ABITS - 1 of a band below VQSUB, 0..11
    kScales,      // signed difference of successive scale indices (6-bit table), symbol form
    kJointScales, // signed joint-scale index, symbol form (coded with the scale books)
    kSamples,     // a sample code of an ABITS class 1..10, symbol form
};

class EncStatsHook {
  public:
    virtual ~EncStatsHook() = default;
    // A packing of the core frame starts; a recode packs the frame again, and the values
    // reported by the attempt before are void.
    virtual void BeginCoreFrame() = 0;
    // A value of set `set` in channel `channel` of the frame being packed; `abits` is the ABITS
    // class of a sample code (0 otherwise), `subframe` the subframe (joint scales are chosen per
    // subframe; the other sets per frame).
    virtual void Symbol(EncStatsSet set, int channel, int subframe, int abits, int symbol) = 0;
    // The autocorrelation R[0..4] of a band the analysis tries to predict and its unquantised
    // order-4 predictor (x[n] ~ sum coef[k - 1] x[n - k]).
    virtual void Predictor(const double R[5], const float coef[4]) = 0;
    // The n values (8, 16, 24 or 32) the high-frequency search is given, divided by their scale.
    virtual void HighFreqVector(const float* v, int n) = 0;
};

// The installed hook, or null.
extern EncStatsHook* g_pEncStatsHook;

// Installs hook (null removes it).
inline void SetEncStatsHook(EncStatsHook* hook) {
    g_pEncStatsHook = hook;
}

} // namespace coreenc
