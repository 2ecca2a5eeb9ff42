/*
 * Raises a channel's sample rate by 2, 4 or 8 through a chain of up to three stages, each of which
 * doubles the rate. A head object owns the stages: BuildChain links each stage's input to the
 * output of the one before, and Run then works through them in that order once per frame. Every
 * stage keeps its last input samples as history, so the filter runs on across frame borders.
 */
#include "encoder/internal/Interpolate.h"

#include <cstring>

#include "encoder/EncReport.h"

namespace {

// Symmetric low-pass tap tables, each summing to 1; the second half mirrors the first.
const float ST1C[60] = {
    -3.748823e-06f, 1.001847e-05f,  -2.288757e-05f, 4.599872e-05f,  -8.477565e-05f, 0.0001465137f,
    -0.0002407402f, 0.0003795738f,  -0.0005780761f, 0.0008546071f,  -0.001231148f,  0.001733658f,
    -0.002392448f,  0.003242675f,   -0.004325017f,  0.005686739f,   -0.00738338f,   0.009481505f,
    -0.01206326f,   0.01523393f,    -0.01913487f,   0.02396608f,    -0.03002751f,   0.03779906f,
    -0.04810852f,   0.06252362f,    -0.08441652f,   0.1225823f,     -0.2093299f,    0.6356555f,
    0.6356555f,     -0.2093299f,    0.1225823f,     -0.08441652f,   0.06252362f,    -0.04810852f,
    0.03779906f,    -0.03002751f,   0.02396608f,    -0.01913487f,   0.01523393f,    -0.01206326f,
    0.009481505f,   -0.00738338f,   0.005686739f,   -0.004325017f,  0.003242675f,   -0.002392448f,
    0.001733658f,   -0.001231148f,  0.0008546071f,  -0.0005780761f, 0.0003795738f,  -0.0002407402f,
    0.0001465137f,  -8.477565e-05f, 4.599872e-05f,  -2.288757e-05f, 1.001847e-05f,  -3.748823e-06f};
const float ST2C[14] = {0.000218278f, -0.001786644f, 0.007978591f,  -0.02567743f, 0.06801099f,
                        -0.1699949f,  0.6212521f,    0.6212521f,    -0.1699949f,  0.06801099f,
                        -0.02567743f, 0.007978591f,  -0.001786644f, 0.000218278f};
const float ST3C[8] = {-0.003200364f, 0.02742729f, -0.1256147f, 0.6013871f,
                       0.6013871f,    -0.1256147f, 0.02742729f, -0.003200364f};

} // namespace

CInterpolate::CInterpolate(CSampleBin<int>* out) : m_pOut(out), m_bHead(true) {}

CInterpolate::CInterpolate(CSampleBin<int>* in, unsigned factor, CInterpolate* head) : m_pIn(in) {
    // The factor names the stage's place in the chain, not its gain in rate: the stage for 8 also
    // just doubles its input, with the shortest filter.
    switch (factor) {
    case 2:
        m_pTaps = ST1C;
        m_nTaps = 60;
        m_nCentre = 29;
        break;
    case 4:
        m_pTaps = ST2C;
        m_nTaps = 14;
        m_nCentre = 6;
        break;
    case 8:
        m_pTaps = ST3C;
        m_nTaps = 8;
        m_nCentre = 3;
        break;
    default:
        g_encReport.Fail("Interpolation Factor not valid");
    }
    m_pOut = new CSampleBin<int>("Not Specified", "Not Specified");
    m_pOut->Resize(2 * in->GetFrame(), 0, 0);
    m_pHistory = new CSampleBin<int>("Not Specified", "Not Specified");
    m_pHistory->Resize(2 * m_nTaps, 0, 0);
    // Each new stage takes over the head's output, so after BuildChain the head points at the last
    // stage's bin.
    if (head != nullptr) head->m_pOut = m_pOut;
}

CInterpolate::~CInterpolate() {
    delete m_pStage2;
    delete m_pStage4;
    delete m_pStage8;
    // A head's output is either the caller's bin or one that a stage has already deleted.
    if (!m_bHead) {
        delete m_pOut;
        delete m_pHistory;
    }
}

void CInterpolate::BuildChain(CSampleBin<int>* channel, unsigned factor) {
    if (factor >= 2) {
        m_pStage2 = new CInterpolate(channel, 2, this);
        // A stage lags by taps minus centre input samples, which is taps + 2 at its output rate;
        // the doubling restates the earlier delay at that rate. Starting from 0, the chain gives
        // 62, 140 and 290.
        m_nDelay = m_pStage2->m_nTaps + 2 * m_nDelay + 2;
    }
    if (factor >= 4) {
        m_pStage4 = new CInterpolate(m_pStage2->m_pOut, 4, this);
        m_nDelay = m_pStage4->m_nTaps + 2 * m_nDelay + 2;
    }
    if (factor >= 8) {
        m_pStage8 = new CInterpolate(m_pStage4->m_pOut, 8, this);
        m_nDelay = m_pStage8->m_nTaps + 2 * m_nDelay + 2;
    }
}

void CInterpolate::Run() {
    for (CInterpolate* s : {m_pStage2, m_pStage4, m_pStage8})
        if (s != nullptr) s->RunStage();
}

// Sum of truncated products over n taps from x, clipped to 24 bits.
int CInterpolate::Tap(const int* x) const {
    int64_t sum = 0;
    // Every product is cut towards zero before it is added: a constant input of 5 through the 8
    // taps gives 3 + 3 = 6.
    for (uint32_t l = 0; l < m_nTaps; ++l)
        sum += static_cast<int>(float(x[l]) * m_pTaps[l]);
    if (sum > m_nMax) return m_nMax;
    if (sum < m_nMin) return m_nMin;
    return static_cast<int>(sum);
}

void CInterpolate::RunStage() {
    const uint32_t len = m_pIn->GetFrame();
    if (m_pOut->GetFrame() != 2 * len) g_encReport.Fail("Memory not configured for storage of results");
    const uint32_t n = m_nTaps;
    const int* x = m_pIn->m_pStart;
    int* h = m_pHistory->m_pStart;
    int* y = m_pOut->m_pStart;
    const uint32_t head = len < n ? len : n;
    std::memcpy(h + n, x, head * sizeof(int));
    // Windows that begin in the history. Even outputs copy the sample at the centre tap, odd ones
    // are the filtered midpoint after it.
    for (uint32_t j = 0; j < head; ++j) {
        y[2 * j] = h[j + uint32_t(m_nCentre)];
        y[2 * j + 1] = Tap(h + j);
    }
    for (uint32_t k = 0; k + n < len; ++k) {
        y[2 * n + 2 * k] = x[k + uint32_t(m_nCentre)];
        y[2 * n + 2 * k + 1] = Tap(x + k);
    }
    // Keep the newest n samples; a frame shorter than n shifts the history, and those ranges can
    // overlap.
    if (len >= n)
        std::memcpy(h, x + len - n, n * sizeof(int));
    else
        std::memmove(h, h + len, n * sizeof(int));
}
