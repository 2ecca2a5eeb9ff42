// The stream-level mix run: once per frame, every active asset is mixed into the primary
// asset's decoded buffers, in mix order, with one user-defined Q15 scale per mix position.
//
// The mixer holds the mix-asset list (not owning; entry 0 is the primary asset), its own engine
// that stands in for the primary during the run, and the eight user scales. The stream decoder
// owns one and hands it the active asset engines of each frame in mix order (core substream
// first, then the extension substreams in index order). A run never fails: an asset whose mix-out
// configuration or coefficients cannot be found is not mixed.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/engine/DecEngine.h"

class CKTLDecStreamMixer {
  public:
    static constexpr unsigned kMaxMixPositions = 8;

    std::vector<CKTLDecEngine*> m_MixAssets;    // not owned; entry 0 the primary
    CKTLDecEngine m_Mixer;                      // stands in for the primary during a run
    uint32_t m_nUserDefScale[kMaxMixPositions]; // Q15, 0x8000 = unity

    CKTLDecStreamMixer();

    // Position 0..7 stores min(q15, 0x8000); any other position is refused.
    bool SetUserDefScaleMixActiveAssets(unsigned pos, unsigned q15);
    // A positive dB value is taken as negative; below -60 dB the scale is 0.
    bool SetUserDefScaleMixActiveAssets(unsigned pos, float dB);
    void ResetUserDefScaleMixActiveAssets();
    // User-defined mix coefficients are not taken: the Q15 form does nothing and answers false;
    // the dB form converts as the scale's dB form does and then calls it.
    bool SetUserDefMixCoeffMixActiveAssets(unsigned pos, unsigned q15);
    bool SetUserDefMixCoeffMixActiveAssets(unsigned pos, float dB);
    // No per-asset user mix coefficient is held: always false.
    bool GetAssetMixCoeff(unsigned pos, unsigned& q15) const;
    // With at least two mix assets, the primary asset's user mix scale becomes the scale of
    // position 0.
    void UpdateMixActiveAssetsUserDefScale();
    // The active assets of this frame in mix order (entry 0 the primary).
    void SetMixAssets(const std::vector<CKTLDecEngine*>& assets) { m_MixAssets = assets; }
    // Mixes every asset into the primary's buffers (nothing with fewer than two assets). The
    // primary's own audio comes back through the mixer engine; when the primary carries no mix
    // coefficients for its own layout it comes back unchanged (never dropped). In
    // piece mode the first `shift` samples are dropped first and only one primary frame's worth
    // of samples is mixed, the rest restored for the next piece. Always true.
    bool MixActiveAssets(bool bPieceMode, unsigned shift);

    // Metadata of the mix assets: every asset is asked in mix order and the last that answers
    // wins; false when none answers.
    bool GetDRCdB(float& dB) const;
    bool GetDRC2ChDMixdB(float& dB) const;
    bool GetDialNormdB(float& dB) const;
    bool GetControlMixerDRC(unsigned& v) const;
    bool GetLimitEmbededDRCRatio(float& r) const;
    bool GetCustomDRCdB(float& dB) const;
    // Q15 scale for folding extension channels into the primary layout, of the first asset;
    // withStereo multiplies in the first asset's stereo primary down-mix scale. False without an
    // asset.
    bool GetESDownMixScaleCoeff(unsigned& s, bool withStereo) const;
    // Gain of the secondary audio against the dialogue normalisation and the ES/stereo scale.
    bool GetSecGainControl(float& gaindB, unsigned& gainQ15, bool withStereo) const;

  private:
    // The primary's buffers back from the mixer's copy (the primary mixed nothing in).
    void RestorePrimary(CKTLDecEngine& P) const;
};
