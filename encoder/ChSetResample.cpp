// Sample-rate handling of a channel set: the two-band split of sets above 96 kHz and the
// (refused) interpolation of sets below the encode rate.
#include <cstring>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/Interpolate.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace {

constexpr int kHist = CDecimate<int>::kHistory;

CSampleBin<int>* NewBin(uint32_t frame) {
    auto* b = new CSampleBin<int>("Not Specified", "Not Specified");
    b->Resize(frame, 0, 0);
    return b;
}

} // namespace

void CKTLEncChSetObj::SetProcess(const CKTLEncTimeDProc& driver, unsigned encodeRate) {
    // The low-bit-rate coder takes the input at its own rate (and reduces the rate itself when
    // it codes at half of it): its sets are never split into bands, whose lower band would
    // hand it half the samples of a frame and half the band.
    if (m_nDecimationFactor > 1 && !m_Config.GetEncodeMode(KTLENC_MODE_LBR)) {
        SetDecimationRate(driver, m_nDecimationFactor);
    } else if (m_nFsChSet > 0 && encodeRate % unsigned(m_nFsChSet) == 0) {
        SetInterpolationRate(encodeRate / unsigned(m_nFsChSet));
    } else {
        m_Config.kERROR("Rational interplolation factor not expected");
    }
}

// D mod L: where in the frame the odd-branch snapshot is taken (D = the core delay in band
// samples, L = the set's band frame). The bands are held back by D, so the history a frame
// transmits is the lattice state D samples before the frame's start: D mod L samples before the
// end of the frame floor(D / L) + 1 frames back (the band frame, not the core frame, is the unit
// here: at 192 kHz a band frame holds two core frames).
int CKTLEncChSetObj::SnapshotOffset(const CKTLEncTimeDProc& driver) const {
    const int L = BandFrameLength(driver);
    return L > 0 ? driver.m_nCoreDelay % L : 0;
}

int CKTLEncChSetObj::BandFrameLength(const CKTLEncTimeDProc& driver) const {
    const uint32_t frames = driver.GetFrmsPerBlock();
    return m_Channels.empty() || frames == 0 ? 0 : int(m_Channels[0]->GetFrame() / 2 / frames);
}

void CKTLEncChSetObj::SetDecimationRate(const CKTLEncTimeDProc& driver, unsigned factor) {
    if (factor != 2) m_Config.kERROR("Decimation factor not covered");
    const uint32_t frames = driver.GetFrmsPerBlock();
    // The snapshot reads odd-branch sample L - 7 + k - (D mod K); the branch has nothing
    // before index 0, so a core delay that reaches further back is refused here.
    if (!m_Channels.empty()) {
        const int L = int(m_Channels[0]->GetFrame() / 2 / frames);
        if (L - kHist - SnapshotOffset(driver) < 0 || driver.m_nCoreDelay >= 2 * L)
            m_Config.kERROR(
                "Core delay of %d samples does not fit the band history of a %d-sample band frame",
                driver.m_nCoreDelay, L);
    }
    m_nProcessFactor = -2;
    m_vBandBins[0].clear();
    m_vBandBins[1].clear();
    for (CSampleBin<int>* ch : m_Channels) {
        m_vDecimatorState.push_back(NewBin(kHist));
        m_vHistorySnapshot.push_back(NewBin(kHist));
        m_vHistoryDelay.push_back(NewBin(kHist));
        for (uint32_t j = 0; j < frames; ++j)
            m_vBandHistory.push_back(NewBin(kHist));
        m_vBandBins[0].push_back(NewBin(ch->GetFrame() / 2));
        m_vBandBins[1].push_back(NewBin(ch->GetFrame() / 2));
    }
}

void CKTLEncChSetObj::Decimate(const CKTLEncTimeDProc& driver) {
    if (m_nFsChSet <= 96000 || m_vBandBins[1].empty()) return;
    const uint32_t F = driver.GetFrmsPerBlock();
    const int D = driver.m_nCoreDelay;
    const int offset = SnapshotOffset(driver);
    for (size_t c = 0; c < m_Channels.size(); ++c) {
        const CSampleBin<int>* ch = m_Channels[c];
        const int L = int(ch->GetFrame() / 2 / F);
        if (L - kHist - offset < 0) m_Config.kERROR("Problem with array size mismatch.");
        const int* x = ch->m_pHistoryEnd;
        int* low = m_vBandBins[0][c]->m_pHistoryEnd;
        int* high = m_vBandBins[1][c]->m_pHistoryEnd;
        int* state = m_vDecimatorState[c]->m_pStart;
        int* snapshot = m_vHistorySnapshot[c]->m_pStart;
        int* delayed = m_vHistoryDelay[c]->m_pStart;
        for (uint32_t j = 0; j < F; ++j) {
            // The snapshot of the previous frame, held back one frame more when the core
            // delay reaches a whole band frame.
            int* published = m_vBandHistory[c * F + j]->m_pStart;
            if (D >= L) {
                std::memcpy(published, delayed, kHist * sizeof(int));
                std::memcpy(delayed, snapshot, kHist * sizeof(int));
            } else {
                std::memcpy(published, snapshot, kHist * sizeof(int));
            }
            if (m_vDecimatorState[c]->GetFrame() != uint32_t(kHist))
                m_Config.kERROR("Problem with array size mismatch.");
            m_Decimate.Split(x + 2 * L * int(j), L, state, snapshot, offset, low + L * int(j),
                             high + L * int(j));
        }
    }
}

void CKTLEncChSetObj::SetInterpolationRate(unsigned factor) {
    if (factor != 1 && m_pMatrix == nullptr) m_Config.kERROR("Problem with set process and matrix pointer");
    if (factor == 1 || m_pMatrix->m_bSilent) {
        m_nProcessFactor = 1;
        m_nProcessDelay = 0.0f;
        m_vBandBins[0] = m_Channels; // shared, not copied
        return;
    }
    if (factor == 2 || factor == 4 || factor == 8)
        m_Config.kERROR("Interplolation is disabled in this build");
    m_Config.kERROR("Interpolation factor not covered\n");
}

void CKTLEncChSetObj::Interpolate() {
    for (CInterpolate* head : m_vInterpolators)
        head->Run();
}
