// Embedded downmix of a channel set: coefficient arrays from the matrix codes, the integer
// mix into the sets before it (which a full decoder subtracts again), its band histories,
// primary-channel scaling with saturation counting, and the average scale.
#include <algorithm>
#include <cmath>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/LLCodeTables.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

namespace {

const uint32_t* const kDmix = CKTLSubStrmHdr::nDmixCoeffTable;
// Lacks the lowest 40 steps of kDmix: the inverse of kDmix[i] is kInvDmix[i - 40], so an index
// below 40 has no inverse.
const uint32_t* const kInvDmix = CKTLSubStrmHdr::nInvDmixCoeffTable;

// Gain of sample i of a frame of len samples, moving from prev to cur.
struct Ramp {
    int64_t prev, d, r;
    int s;
    // s is the smallest shift with 2^s at least len, and r is half of that for rounding. A frame
    // of 256 samples gives s = 8 and r = 128.
    Ramp(int cur, int prevGain, int len) : prev(prevGain), d(int64_t(cur) - prevGain), r(0), s(0) {
        while ((int64_t(1) << s) < len)
            ++s;
        r = s > 0 ? int64_t(1) << (s - 1) : 0;
    }
    // From 0 to 256 over 256 samples, sample 10 gets (128 + 2560) >> 8 = 10 and sample 255 gets
    // 255. The full new gain is reached at the start of the next frame, where it is the previous
    // one.
    int64_t At(int i) const { return d == 0 ? prev + d : prev + ((r + int64_t(i) * d) >> s); }
};

bool FitsInt32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Sample budget of consecutive saturated samples: 2 at band rates up to 48 kHz, else 5.
uint32_t SaturationLimit(const CKTLEncTimeDProc& driver) {
    return driver.GetBandRate() <= 48000 ? 2u : 5u;
}

// Calls f(row i, column j, ramp) for every coefficient of rows x N that is not 0 in this frame
// or the previous one; without a previous frame the current values stand for both.
template <typename F>
bool ForEachMixTerm(const std::vector<int>& cur, const std::vector<int>& prev, bool hasPrev, int N, int rows,
                    int len, F f) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < N; ++j) {
            // Each row holds N + 1 entries with the row scale first, hence the extra 1. With N =
            // 2, row 1 and column 0 are at 1 x 3 + 1 = 4.
            const size_t at = size_t(i * (N + 1) + 1 + j);
            const int g = cur[at];
            const int p = hasPrev && at < prev.size() ? prev[at] : g;
            // A coefficient that has just become 0 is still passed on when its previous value was
            // not, so that it fades out instead of stopping abruptly.
            if (g == 0 && p == 0) continue;
            // The first false from f ends the walk; terms handled before it stay applied.
            if (!f(i, j, Ramp(g, p, len))) return false;
        }
    return true;
}

} // namespace

// Primary matrices have no row scales, so the count is channels times rows, without the extra
// column. A non-primary set or one without a type has 0.
int CKTLEncChSetObj::DeriveNumDwnMixCodeCoeffs() const {
    if (!GetPrimaryChSetFlag() || m_nLLDownMixType < 0 || m_nLLDownMixType >= 7) return 0;
    return int(m_nNumCh * kLLPrimaryDmixRows[m_nLLDownMixType]);
}

// With the ES downmix switched off for the frame being encoded, a non-primary set's
// coefficients read as a positive zero (256) while its row scales stay, unless the encode
// embeds a lossless stereo downmix and the set holds core primary channels.
int CKTLEncChSetObj::GetDwnMixCodeCoeffByIndex(int n) const {
    const int code = m_pMatrix->m_nCodes.at(size_t(n));
    const Config_type& cfg = m_Config;
    if (!cfg.m_bDynDisableESDmix[cfg.m_nuReadSlot % Config_type::kDynSlots] || GetPrimaryChSetFlag() ||
        !m_pMatrix->m_bScaleColumn)
        return code;
    if (cfg.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) && ChSetHasCorePrmCh()) return code;
    // Codes lie row by row with the scale in front: for two channels the scales are at 0, 3, 6 and
    // so on.
    const bool rowScale = n % int(m_pMatrix->NumInputs() + 1) == 0;
    return rowScale ? code : 256;
}

// Lossless and lossy decoding fill the same coefficient arrays, so the mixing and scaling calls
// use whichever was built last.
bool CKTLEncChSetObj::CreateLLDownMixCoefArray() {
    return CreateDownMixCoefArray(true);
}

bool CKTLEncChSetObj::CreateLossyDownMixCoefArray() {
    return CreateDownMixCoefArray(false);
}

// Lossless codes are read as the decoder reads them (LLDmixDecodeRow: a row scale of level
// 41..242, 242 a silent row; coefficient levels 0..242, 0 and 242 zero). Lossy codes: bit 6
// the sign, bits 0-5 a level L (0 and 1 silent, else table[(L - 1) x 4], L <= 61); a lossy row
// scale is the whole code, unsigned, and must be -40 dB or louder.
bool CKTLEncChSetObj::CreateDownMixCoefArray(bool lossless) {
    if (!GetDownMixFlag() || m_pMatrix == nullptr || !m_pMatrix->m_bScaleColumn) return false;
    const int N = int(m_nNumCh);
    const int R = int(m_pMatrix->NumOutputs());
    // Clearing first lets silent coefficients and rows simply be skipped below.
    m_DwnMixCoeff.assign(size_t(R * (N + 1)), 0);
    m_InvDwnMixCoeff.assign(size_t(R), 0);
    std::vector<uint32_t> row(size_t(N + 1));
    for (int r = 0; r < R; ++r) {
        // The whole row is decoded at once and also yields its inverse scale. On failure the rows
        // before it are already overwritten, while the row count keeps its old value.
        if (lossless) {
            for (int k = 0; k <= N; ++k)
                row[size_t(k)] = uint32_t(GetDwnMixCodeCoeffByIndex(r * (N + 1) + k));
            if (!LLDmixDecodeRow(row.data(), unsigned(N), &m_DwnMixCoeff[size_t(r * (N + 1))],
                                 m_InvDwnMixCoeff[size_t(r)]))
                return false;
            continue;
        }
        int64_t inv = 0;
        for (int k = 0; k <= N; ++k) {
            const int code = GetDwnMixCodeCoeffByIndex(r * (N + 1) + k);
            int index = -1; // table index, -1 for a silent code
            int sign = 1;
            if (k == 0) {
                // Codes step through every fourth table entry: code 11 lands on index 40, the
                // quietest scale accepted, and code 61 on 240, the loudest.
                if (code != 0) index = (code - 1) * 4;
            } else {
                const int level = code & 0x3F;
                if (level > 61) return false;
                if (level > 1) index = (level - 1) * 4;
                // A set sign bit means positive: 0x7D is level 61 with a plus, 0x3D the same level
                // with a minus.
                sign = (code & 0x40) ? 1 : -1;
            }
            if (index > 240) return false;
            if (k == 0) {
                if (index < 0) break; // silent row: scale, inverse and coefficients 0
                if (index < 40) return false;
                m_DwnMixCoeff[size_t(r * (N + 1))] = sign * int(kDmix[index]);
                inv = kInvDmix[index - 40];
                m_InvDwnMixCoeff[size_t(r)] = sign * int(inv);
            } else if (index >= 0) {
                // The coefficient is multiplied by the inverse row scale, with 65536 standing for
                // 1 and half added for rounding. Applying the row scale to the mixed row then
                // gives back the plain coefficient.
                m_DwnMixCoeff[size_t(r * (N + 1) + k)] =
                    sign * int((int64_t(kDmix[index]) * inv + 32768) >> 16);
            }
        }
    }
    m_nNumDwnMixRows = R;
    if (m_nSatCount.size() != size_t(R)) m_nSatCount.assign(size_t(R), 0); // counts carry over frames
    // Keeps a copy because ScaleEmbedDownMixCoeffs changes the working array in place, while the
    // floating-point LLESDownMixing still needs the values before that change.
    if (lossless) m_OrigDwnMixCoeff = m_DwnMixCoeff;
    return true;
}

// Reads the first entry of the row. A row that does not exist answers 0, the same as a silent row.
int CKTLEncChSetObj::GetScaleCoeffByChIndex(unsigned r) const {
    if (!GetDownMixFlag() || r >= unsigned(m_nNumDwnMixRows)) return 0;
    return m_DwnMixCoeff[size_t(r) * (m_nNumCh + 1)];
}

int CKTLEncChSetObj::GetInvDwnMixCoeffByChIndex(unsigned r) const {
    if (!GetDownMixFlag() || r >= unsigned(m_nNumDwnMixRows)) return 0;
    return m_InvDwnMixCoeff[r];
}

// Corrects this set's coefficients for the scaling that the upper set's downmix applies to the
// same channels. The change is made in place, so it belongs once after each rebuild of the arrays;
// a second call would rescale again.
bool CKTLEncChSetObj::ScaleEmbedDownMixCoeffs(CKTLEncChSetObj* upper) {
    // Every row this set mixes into is a row of the upper set too.
    if (upper == nullptr || !GetDownMixFlag() || !upper->GetDownMixFlag() ||
        upper->m_nNumDwnMixRows < m_nNumDwnMixRows)
        return false;
    const int N = int(m_nNumCh);
    for (int r = 0; r < m_nNumDwnMixRows; ++r)
        for (int k = 1; k <= N; ++k) {
            // Starts at k = 1 to leave the row scale as it is.
            int& c = m_DwnMixCoeff[size_t(r * (N + 1) + k)];
            if (c == 0) continue;
            // In the upper set's rows, this set's channels follow those it mixes into. With 6 rows
            // here, the first own channel is row 6 there.
            const unsigned own = unsigned(m_nNumDwnMixRows + k - 1);
            c = RescaleDmixCoeff(
                c, upper->GetInvDwnMixCoeffByChIndex(unsigned(r)),
                UpperColumnScale(own, unsigned(upper->m_nNumDwnMixRows), upper->GetScaleCoeffByChIndex(own)));
        }
    return true;
}

// Adds the set's channels into the rows before it, in integers, with gains moving from the
// previous frame's to the current ones. The exact rounding matters, since a decoder must repeat it
// to subtract the mix again.
bool CKTLEncChSetObj::LLESDownMixing(int** src, int** dst, const int* dstBits, int rows, int len, int frame) {
    const int own = std::min(24, GetOrigBitsPerSample());
    rows = std::min(rows, m_nNumDwnMixRows);
    for (int i = 0; i < rows; ++i) {
        // Lifts the source to the width of the destination: 16 bits into 24 needs a shift of 8. A
        // source wider than its destination is an error. All rows are checked before any sample is
        // changed.
        const int shift = std::min(24, dstBits[i]) - own;
        if (shift < 0 || shift > 16)
            m_Config.kERROR("Invalid conmbination of bit-widths in different channel sets (max allowed "
                            "difference is 16 bits)!");
    }
    return ForEachMixTerm(m_DwnMixCoeff, m_PrevDwnMixCoeff, m_bPrevDwnMixCoeff, int(m_nNumCh), rows, len,
                          [&](int i, int j, const Ramp& ramp) {
                              const int shift = std::min(24, dstBits[i]) - own;
                              int* y = dst[i] + frame * len;
                              const int* x = src[j] + frame * len;
                              for (int k = 0; k < len; ++k) {
                                  // A gain of 32768 stands for 1. A sample of 100 shifted by 8 is
                                  // 25600; at gain 16384 it adds 12800. The sum is kept in 64 bits
                                  // so that overflow is seen before it is stored.
                                  const int64_t v =
                                      int64_t(y[k]) + (((int64_t(x[k]) << shift) * ramp.At(k) + 16384) >> 15);
                                  // Leaving here means that earlier samples and rows are already
                                  // mixed, so the buffers no longer hold their input.
                                  if (!FitsInt32(v)) return false;
                                  y[k] = int(v);
                              }
                              return true;
                          });
}

// Gives the stored band history the same mix as the samples, so that both agree where a block
// begins.
bool CKTLEncChSetObj::LLESDownMixFreqBandHistory(const CKTLEncTimeDProc& driver, int** hist,
                                                 const int* dstBits, int frame, int rows, int n) {
    const uint32_t F = driver.GetFrmsPerBlock();
    std::vector<int*> src;
    for (unsigned j = 0; j < m_nNumCh; ++j) {
        // The history holds F entries in a row per channel: with F = 2, channel 3 and frame 1 are
        // at entry 7.
        const size_t v = size_t(j) * F + size_t(frame);
        if (v >= m_vBandHistory.size()) return false;
        src.push_back(m_vBandHistory[v]->m_pStart);
    }
    // Frame 0 is passed since the pointers already stand at the wanted history.
    return LLESDownMixing(src.data(), hist, dstBits, rows, n, 0);
}

// Scales one integer channel in place by a gain with q fraction bits, and clamps to the signed
// range of the given width, -32768 to 32767 for 16 bits. A gain of 1 in both frames leaves the
// samples untouched. q must be at least 1 for the rounding term.
void CKTLEncChSetObj::LLES_ScalePrmCh(int* x, int len, int gain, int prevGain, int q, int bits, int frame) {
    if (gain == (1 << q) && prevGain == (1 << q)) return;
    const Ramp ramp(gain, prevGain, len);
    const int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
    int* y = x + frame * len;
    for (int k = 0; k < len; ++k) {
        const int64_t v = (int64_t(y[k]) * ramp.At(k) + (int64_t(1) << (q - 1))) >> q;
        y[k] = int(std::clamp(v, lo, hi));
    }
}

// Applies the inverse row scales, moving from the previous frame's inverse to the current one.
// Rows beyond the matrix are left alone, and the result is true in all cases.
bool CKTLEncChSetObj::LLES_InvScalePrmCh(int** ch, int count, int len, int q, int bits, int frame) {
    count = std::min(count, m_nNumDwnMixRows);
    for (int i = 0; i < count; ++i) {
        const int g = m_InvDwnMixCoeff[size_t(i)];
        const int p = m_bPrevDwnMixCoeff && size_t(i) < m_PrevInvDwnMixCoeff.size()
                          ? m_PrevInvDwnMixCoeff[size_t(i)]
                          : g;
        LLES_ScalePrmCh(ch[i], len, g, p, q, bits, frame);
    }
    return true;
}

// Floating-point buffer, integer arithmetic: each sample is cut to a whole number, scaled and
// clamped. The return value tells whether saturation stayed within the limit; the samples are all
// written either way.
bool CKTLEncChSetObj::LLES_ScalePrmCh(const CKTLEncTimeDProc& driver, float* x, int len, int gain,
                                      int prevGain, int bits, int frame, unsigned& satCount) {
    const Ramp ramp(gain, prevGain, len);
    const int64_t lo = -(int64_t(1) << (bits - 1)), hi = (int64_t(1) << (bits - 1)) - 1;
    const uint32_t limit = SaturationLimit(driver);
    bool ok = true;
    float* y = x + frame * len;
    for (int k = 0; k < len; ++k) {
        const int64_t v = static_cast<int64_t>(y[k]);
        int64_t s = int64_t(int32_t(uint32_t(uint64_t((v * ramp.At(k) + 16384) >> 15))));
        if (s > hi || s < lo) {
            s = std::clamp(s, lo, hi);
            // Counts consecutive saturated samples. With a limit of 2 the third in a row fails,
            // and any sample in range starts the count again. The counter belongs to the caller,
            // so a run can go on into the next frame.
            if (ok && ++satCount > limit) ok = false;
        } else {
            satCount = 0;
        }
        y[k] = float(s);
    }
    return ok;
}

bool CKTLEncChSetObj::LLES_ScalePrmCh(const CKTLEncTimeDProc& driver, float** ch, int count, int skip,
                                      int len, int bits, int frame) {
    count = std::min(count, m_nNumDwnMixRows);
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        // The first skip rows and rows without a buffer are passed over unscaled.
        if ((skip > 0 && i < skip) || ch[i] == nullptr) continue;
        const size_t at = size_t(i) * (m_nNumCh + 1);
        const int g = m_DwnMixCoeff[at];
        const int p = m_bPrevDwnMixCoeff ? m_PrevDwnMixCoeff[at] : g;
        // A failing row does not stop the loop, so the remaining rows still get scaled.
        if (!LLES_ScalePrmCh(driver, ch[i], len, g, p, bits, frame, m_nSatCount[size_t(i)])) ok = false;
    }
    // Rows past those handled here start afresh, so that an old run is not continued later.
    for (size_t i = size_t(std::max(count, 0)); i < m_nSatCount.size(); ++i)
        m_nSatCount[i] = 0;
    return ok;
}

// Rebuilds the arrays from the lossy reading of the codes first, replacing lossless values. False
// can mean an unusable code, with nothing scaled, or too long a run of saturation, with scaling
// done.
bool CKTLEncChSetObj::LossyES_ScalePrmCh(const CKTLEncTimeDProc& driver, float** ch, int count, int skip,
                                         int len, int bits, int frame) {
    if (!CreateLossyDownMixCoefArray()) return false;
    return LLES_ScalePrmCh(driver, ch, count, skip, len, bits, frame);
}

// Without a previous frame both values are the current scale, which makes the ramp constant.
void CKTLEncChSetObj::GetRowScales(unsigned r, int& cur, int& prev) const {
    cur = GetScaleCoeffByChIndex(r);
    const size_t at = size_t(r) * (m_nNumCh + 1);
    prev = m_bPrevDwnMixCoeff && at < m_PrevDwnMixCoeff.size() ? m_PrevDwnMixCoeff[at] : cur;
}

// Measures saturation without altering the samples. The runs are kept in the same row counters as
// the scaling calls use, so they carry over from frame to frame.
bool CKTLEncChSetObj::LLESCountPlayedSaturation(const CKTLEncTimeDProc& driver, const int* const* rows,
                                                int count, int len, const int* scale, const int* prevScale,
                                                const int* bits) {
    count = std::min(count, m_nNumDwnMixRows);
    const uint32_t limit = SaturationLimit(driver);
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const Ramp ramp(scale[i], prevScale[i], len);
        const int64_t hi = (int64_t(1) << (bits[i] - 1)) - 1, lo = -hi - 1;
        uint32_t& run = m_nSatCount[size_t(i)];
        bool rowOk = true;
        for (int k = 0; k < len; ++k) {
            // Here 8388608 stands for a gain of 1. At that gain a sample of 32768 stays 32768, one
            // above the 16-bit maximum, and counts as saturated.
            const int64_t v = (ramp.At(k) * rows[i][k] + (int64_t(1) << 22)) >> 23;
            if (v >= lo && v <= hi) {
                run = 0;
            } else if (rowOk && ++run > limit) {
                rowOk = false;
            }
        }
        ok = ok && rowOk;
    }
    return ok;
}

// Averages the row scales that lie within about 9 dB of the loudest. For 32768, 16384 and 8192 the
// bound is near 11600, so the first two give 24576 and the third is ignored. The average is then
// turned back into a table index. On failure index stays at 240.
bool CKTLEncChSetObj::GetLLAvgESDownMixScaleCoeff(int rows, unsigned& index) {
    index = 240;
    rows = std::min(rows, m_nNumDwnMixRows);
    if (rows <= 0) return false;
    uint32_t m = 0;
    for (int r = 0; r < rows; ++r)
        m = std::max(m, uint32_t(GetScaleCoeffByChIndex(unsigned(r))));
    // With every row silent there is no level to take a logarithm of.
    if (m == 0) return false;
    // Code 0 is silence and has no table entry; (code - 1) would wrap around for it.
    unsigned code = 0;
    if (!KTLConvertMixCoeffToCode(20.0f * std::log10(float(m) / 32768.0f) - 9.0f, code) || code == 0)
        return false;
    const uint32_t threshold = kDmix[(code - 1) * 4];
    int64_t sum = 0;
    int n = 0;
    for (int r = 0; r < rows; ++r) {
        const uint32_t s = uint32_t(GetScaleCoeffByChIndex(unsigned(r)));
        if (s >= threshold) {
            sum += s;
            ++n;
        }
    }
    if (n == 0) return false;
    const int64_t avg = sum / n;
    if (!KTLConvertMixCoeffToCode(20.0f * std::log10(float(avg) / 32768.0f), code) || code == 0) return false;
    index = (code - 1) * 4;
    return true;
}

// Belongs after the current frame has been mixed and before its arrays are rebuilt for the next
// one. Otherwise the ramps would not start from the gains the last frame ended on.
bool CKTLEncChSetObj::StorePrevFrameDownMixCoefData() {
    m_PrevDwnMixCoeff = m_DwnMixCoeff;
    m_PrevInvDwnMixCoeff = m_InvDwnMixCoeff;
    m_PrevOrigDwnMixCoeff = m_OrigDwnMixCoeff;
    m_bPrevDwnMixCoeff = true;
    return true;
}

// Takes over the codes of the first matrix in the frame's slot that bears this set's matrix name;
// without a match the old codes stay. Only the matrix changes, so the coefficient arrays must be
// built again for it to take effect.
void CKTLEncChSetObj::UpdateWithDynDownMixMatrix(unsigned slot) {
    if (m_pMatrix == nullptr || slot >= m_Config.m_FrmMatrices.size()) return;
    for (CMatrix* dyn : m_Config.m_FrmMatrices[slot])
        if (dyn != nullptr && dyn->m_sName == m_sMatrixTag) {
            m_pMatrix->CopyCoeff(*dyn);
            return;
        }
}

// Uses the coefficients as they were before ScaleEmbedDownMixCoeffs. There is no width shift here,
// so source and destination must already be on the same scale.
bool CKTLEncChSetObj::LLESDownMixing(float** src, float** dst, int rows, int len, int frame) {
    rows = std::min(rows, m_nNumDwnMixRows);
    return ForEachMixTerm(m_OrigDwnMixCoeff, m_PrevOrigDwnMixCoeff, m_bPrevDwnMixCoeff, int(m_nNumCh), rows,
                          len, [&](int i, int j, const Ramp& ramp) {
                              if (dst[i] == nullptr) return true; // a row the caller leaves alone
                              float* y = dst[i] + frame * len;
                              const float* x = src[j] + frame * len;
                              for (int k = 0; k < len; ++k) {
                                  const int64_t v = static_cast<int64_t>(y[k]) +
                                                    ((static_cast<int64_t>(x[k]) * ramp.At(k) + 16384) >> 15);
                                  if (!FitsInt32(v)) return false;
                                  y[k] = float(v);
                              }
                              return true;
                          });
}

// Reports two things: the return value says whether the lossy coefficients could be built, and ok
// is cleared when saturation runs too long. ok is not set to true here, so the caller has to start
// it that way.
bool CKTLEncChSetObj::LossyESDownMixing(const CKTLEncTimeDProc& driver, float** src, float** dst, int rows,
                                        int len, int frame, bool& ok) {
    if (!CreateLossyDownMixCoefArray()) return false;
    const uint32_t limit = SaturationLimit(driver);
    rows = std::min(rows, m_nNumDwnMixRows);
    ForEachMixTerm(m_DwnMixCoeff, m_PrevDwnMixCoeff, m_bPrevDwnMixCoeff, int(m_nNumCh), rows, len,
                   [&](int i, int j, const Ramp& ramp) {
                       float* y = dst[i] + frame * len;
                       const float* x = src[j] + frame * len;
                       uint32_t& count = m_nSatCount[size_t(i)];
                       for (int k = 0; k < len; ++k) {
                           const int64_t v = static_cast<int64_t>(y[k]) +
                                             ((static_cast<int64_t>(x[k]) * ramp.At(k) + 16384) >> 15);
                           if (FitsInt32(v)) {
                               y[k] = float(v);
                               count = 0;
                               continue;
                           }
                           // Overflow limits the sample and goes on, where the lossless mix gives
                           // up. The positive limit is 2^31 because a float cannot hold 2^31 - 1
                           // exactly.
                           y[k] = v > 0 ? 2147483648.0f : -2147483648.0f;
                           if (ok && ++count > limit) ok = false;
                       }
                       return true;
                   });
    return true;
}

// Refreshes the codes when the matrix changes from frame to frame. Type and count stay as
// CheckMatrixPrimaryChSet set them, so the new matrix must keep the same shape.
void CKTLEncChSetObj::UpdateDynMatrixPrimaryChSet(CKTLEncTimeDProc& driver) {
    KTLPrmDwnMixRecord& rec = driver.m_PrmDwnMix;
    if (m_Config.GetEncodeMode(KTLENC_MODE_XLL_EMBED_STEREO) || !GetDownMixFlag() || !rec.bEnabled ||
        GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED) || m_pMatrix == nullptr || m_pMatrix->m_bScaleColumn)
        return;
    for (int n = 0; n < rec.nCount; ++n)
        rec.nCodes[n] = GetDwnMixCodeCoeffByIndex(n);
}

// The primary set's stereo downmix record from an embedded-stereo set: two rows of N + 2
// codes, the stereo pair's own columns put in as the fixed ones (256 = positive zero).
bool CKTLEncChSetObj::DerivePrmChDwnMixFromEmbedStereo(CKTLEncTimeDProc& driver, CKTLEncChSetObj* stereo) {
    if (stereo == nullptr || stereo->m_nNumCh != 2 || m_pMatrix == nullptr) return false;
    const int N = int(m_nNumCh);
    // Two rows of N + 1 codes: M[0] is the first row's scale and M[N + 1] the second's, each
    // followed by the N channel coefficients.
    const std::vector<int32_t>& M = m_pMatrix->m_nCodes;
    KTLPrmDwnMixRecord& rec = driver.m_PrmDwnMix;
    if (M.size() < size_t(2 * N + 2) || 2 * (N + 2) > int(std::size(rec.nCodes))) return false;
    const bool centre = (m_nChMask1 & 1u) != 0;
    std::vector<int> rows[2];
    if (!centre) {
        // The row scale becomes the stereo channel's own gain, and the other stereo channel gets
        // zero, so the left row starts with scale, 0 and the right row with 0, scale.
        rows[0] = {M[0], 256};
        rows[1] = {256, M[size_t(N + 1)]};
        for (int k = 1; k <= N; ++k)
            rows[0].push_back(M[size_t(k)]);
        for (int k = N + 2; k <= 2 * N + 1; ++k)
            rows[1].push_back(M[size_t(k)]);
    } else {
        // With a centre the columns run C, L, R, so its coefficient moves ahead of the fixed pair.
        // For N = 3 the rows are M1, M0, 256, M2, M3 and M5, 256, M4, M6, M7.
        rows[0] = {M[1], M[0], 256};
        rows[1] = {M[size_t(N + 2)], 256, M[size_t(N + 1)]};
        for (int k = 2; k <= N; ++k)
            rows[0].push_back(M[size_t(k)]);
        for (int k = N + 3; k <= 2 * N + 1; ++k)
            rows[1].push_back(M[size_t(k)]);
    }
    const size_t fixed = centre ? 3 : 2;
    const bool altSurround = PrmChSetHasCoreAltSrrdPrmCh(false) || PrmChSetHasCoreAltSrrdCsPrmCh(false);
    // The first column after the fixed ones goes to the end, which puts the LFE behind the
    // surround channels, as CheckMatrixPrimaryChSet does for its own matrix columns.
    if (altSurround && m_Config.m_nLFE != 0)
        for (std::vector<int>& r : rows)
            if (r.size() > fixed) std::rotate(r.begin() + long(fixed), r.begin() + long(fixed) + 1, r.end());
    // Type 1 is the Lo, Ro pair in the type list of CheckMatrixPrimaryChSet. The count includes
    // the two added stereo columns: N = 3 gives 10.
    rec.nType = 1;
    rec.nCount = 2 * (N + 2);
    int n = 0;
    for (const std::vector<int>& r : rows)
        for (int v : r)
            rec.nCodes[n++] = v;
    return true;
}
