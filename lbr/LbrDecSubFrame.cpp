// The low-bit-rate decoder's per-sub-frame stages over the instance.
#include "lbr/internal/LbrDecSubFrame.h"

int lbrdec_WaveChannel(const LbrDecInstance& d, int ch) {
    return d.stereoOnly ? ch : ch + (d.mainCh - d.codedCh);
}

// Waves carry every main channel of the stream, also when only two are decoded: reading fewer
// would take the other channels' amplitude bits for the next wave.
LbrDecToneLayout lbrdec_ToneLayout(const LbrDecInstance& d) {
    return LbrDecToneLayout{d.frameClass, d.mainCh};
}

int16_t lbrdec_FilterBank128(LbrDecInstance& d, int ch, int half) {
    if (ch < 0 || ch >= kLbrDecMaxChannels || (half != 0 && half != 4)) {
        return kLbrDecOutOfMemory;
    }
    lbrdec_FilterBankSpectrum(d.bank, ch, &d.residual[ch][0][0], half, d.subbands, d.ratio);
    lbrdec_AddTonalWavesToMDCT(d.tonal, lbrdec_WaveChannel(d, ch), d.bank.spectrum, d.subFrame, half / 4,
                               d.frameClass);
    float* out = d.samples[ch] + (half == 0 ? 0 : d.lines);
    return static_cast<int16_t>(lbrdec_FilterBankSynthesize(d.bank, d.fft, ch, out, d.subbands, d.ratio));
}

int16_t lbrdec_SynthResidual(LbrDecInstance& d) {
    for (int ch = 0; ch < d.codedCh; ++ch) {
        for (int half : {0, 4}) {
            const int16_t status = lbrdec_FilterBank128(d, ch, half);
            if (status != kLbrDecOk) return status;
        }
    }
    return kLbrDecOk;
}
