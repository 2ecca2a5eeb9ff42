// Lossless frame encoder: engines per set and band, segmentation search, frame packing.
#include "lossless/LLFrameEncoder.h"

#include <algorithm>

namespace {

// Trailing zero bits of a non-zero sample, at most 16.
unsigned TrailingZeros(int32_t v) {
    return std::min(16u, static_cast<unsigned>(__builtin_ctz(static_cast<uint32_t>(v))));
}

int MaxOrderFor(unsigned band, bool lossyCore, int rate) {
    if (band > 0) return 6;
    if (!lossyCore) return 14;
    return rate <= 48000 ? 10 : 14;
}

} // namespace

CLLFrameEncoder::CLLFrameEncoder(const LLEncoderSetup& setup) : m_Setup(setup) {
    const auto& sets = setup.sets;
    if (sets.empty() || sets.size() > 16) {
        m_sError = "a lossless frame holds 1 to 16 channel sets";
        return;
    }
    uint32_t masks = 0;
    for (const LLChSetInfo& s : sets) {
        if (s.numCh < 1 || s.numCh > 16) {
            m_sError = "a lossless channel set holds 1 to 16 channels";
            return;
        }
        if (LLSampleRateIndex(s.sampleRate) < 0) {
            m_sError = "Actual sampling frequency not found in table.";
            return;
        }
        if (s.bitWidth < 1 || s.bitWidth > 24) {
            m_sError = "lossless channel sets carry 1 to 24 bits per sample";
            return;
        }
        if (s.replacementGroup > 3) {
            m_sError = "m_nReplaceSetGrp(" + std::to_string(s.replacementGroup) + ") is out of range.";
            return;
        }
        masks |= s.chMask;
        m_bEmbeddedDownMix = m_bEmbeddedDownMix || s.dmixEmbedded;
        m_nBands = std::max(m_nBands, LLBandCount(s.sampleRate));
    }
    m_nChMaskWidth = std::max(1u, LLBitLength(masks));
    m_nBandCrcMode = setup.fullCrc ? 3 : 0;
    // Band 0 carries LSB parts when the configuration asks for them, when a set embeds a
    // downmix (mixed samples may pass 24 bits: their MSB parts stay within the predictor's
    // range) and for wide input above 96 kHz.
    m_bScalableLsb = setup.scalableLsbSetting || m_bEmbeddedDownMix ||
                     (sets[0].sampleRate > 96000 && setup.inputWidth > 16);
    // A set that a later set's embedded downmix is mixed into carries whatever the mix makes
    // of it, up to 32 bits.
    m_MixedInto.assign(sets.size(), false);
    for (size_t i = sets.size(); i-- > 1;)
        m_MixedInto[i - 1] = m_MixedInto[i] || sets[i].dmixEmbedded;

    // Every set shares the segment length of the first set in samples of one band, so every
    // set must have the same band frame length.
    const int rate0 = sets[0].sampleRate;
    m_nSegBase = rate0 > 48000 ? 128 : 64;
    const unsigned L0 = setup.frameLength / LLBandCount(rate0);
    const unsigned maxSeg = m_nSegBase * 4;
    if (L0 < m_nSegBase || L0 % m_nSegBase != 0 || ((L0 / m_nSegBase) & (L0 / m_nSegBase - 1)) != 0) {
        m_sError = "lossless band frame of " + std::to_string(L0) +
                   " samples is not a power-of-two multiple of the segment length " +
                   std::to_string(m_nSegBase);
        return;
    }
    m_nLevels = 1;
    while (m_nLevels < 3 && (m_nSegBase << m_nLevels) <= std::min(maxSeg, L0))
        ++m_nLevels;

    for (const LLChSetInfo& s : sets) {
        const unsigned bands = LLBandCount(s.sampleRate);
        // A reader scales a set's segment length by its rate over the first set's rate, while
        // the frame carries one segment length for every set: sets of other rates would be
        // read wrongly, so they are refused.
        if (s.sampleRate != rate0) {
            m_sError = "every lossless channel set needs the sample rate of the first set";
            return;
        }
        if (setup.frameLength / bands != L0) {
            m_sError = "every lossless channel set needs the same band frame length";
            return;
        }
        std::vector<CLLObjEncEngine*> list;
        for (unsigned b = 0; b < bands; ++b) {
            LLEngineSetup es;
            es.band = b;
            es.frameLength = L0;
            es.segmentBase = m_nSegBase;
            es.maxOrder = MaxOrderFor(b, setup.lossyCore, s.sampleRate);
            es.bandCrcMode = m_nBandCrcMode > 2 ? 2 : (b == 0 ? m_nBandCrcMode : 0);
            es.lsbSplit = b == 0 ? m_bScalableLsb : setup.inputWidth > 16;
            es.scalableLsbSetting = setup.scalableLsbSetting;
            es.channelSets = static_cast<unsigned>(sets.size());
            m_Owned.push_back(std::make_unique<CLLObjEncEngine>(s, es));
            list.push_back(m_Owned.back().get());
        }
        m_Sets.push_back(list);
    }
}

bool CLLFrameEncoder::SetOneToOneMapping(bool mapped, std::string& error) {
    for (size_t i = 0; i < m_Setup.sets.size(); ++i)
        if (!mapped && m_Setup.sets[i].dmixPresent) {
            error = "channel set " + std::to_string(i) +
                    " carries a downmix, which needs channels mapped one to one to speakers";
            return false;
        }
    for (LLChSetInfo& s : m_Setup.sets)
        s.oneToOneMapping = mapped;
    for (const auto& e : m_Owned)
        e->SetOneToOneMapping(mapped);
    return true;
}

unsigned CLLFrameEncoder::MaxFrameWords() const {
    uint64_t samples = 0;
    for (const LLChSetInfo& s : m_Setup.sets)
        samples += static_cast<uint64_t>(s.numCh) * m_Setup.frameLength;
    return static_cast<unsigned>(samples * 11 / 10 + 1024);
}

bool CLLFrameEncoder::CheckInput(const std::vector<LLSetFrameInput>& frame, std::string& error) const {
    if (frame.size() != m_Sets.size()) {
        error = "lossless frame input has " + std::to_string(frame.size()) + " channel sets, " +
                std::to_string(m_Sets.size()) + " expected";
        return false;
    }
    const unsigned L = m_Sets[0][0]->Setup().frameLength;
    for (size_t i = 0; i < frame.size(); ++i) {
        const LLChSetInfo& s = m_Setup.sets[i];
        if (frame[i].bands.size() != m_Sets[i].size()) {
            error =
                "channel set " + std::to_string(i) + " needs " + std::to_string(m_Sets[i].size()) + " bands";
            return false;
        }
        // The band split lets band samples grow beyond the input width; an embedded downmix
        // may take the channels it is mixed into up to 32 bits.
        const int width =
            m_MixedInto[i] ? 32 : s.bitWidth + LLBandGrowthBits(static_cast<unsigned>(m_Sets[i].size()));
        const int64_t lo = -(int64_t{1} << (width - 1)), hi = (int64_t{1} << (width - 1)) - 1;
        for (const auto& band : frame[i].bands) {
            if (band.size() != s.numCh) {
                error = "channel set " + std::to_string(i) + " needs " + std::to_string(s.numCh) +
                        " channels in every band";
                return false;
            }
            for (const int32_t* ch : band) {
                if (!ch) {
                    error = "channel set " + std::to_string(i) + " has a channel without samples";
                    return false;
                }
                // The channel's least and greatest samples first (a loop without an exit, which
                // the compiler makes vector code of); only a channel out of range is searched
                // for its first sample out of range.
                int32_t least = INT32_MAX, greatest = INT32_MIN;
                for (unsigned j = 0; j < L; ++j) {
                    least = std::min(least, ch[j]);
                    greatest = std::max(greatest, ch[j]);
                }
                if (least >= lo && greatest <= hi) continue;
                for (unsigned j = 0; j < L; ++j) {
                    if (ch[j] < lo || ch[j] > hi) {
                        error = "channel set " + std::to_string(i) + ": sample " + std::to_string(ch[j]) +
                                " exceeds " + std::to_string(width) + " bits";
                        return false;
                    }
                }
            }
        }
        unsigned before = 0;
        for (size_t p = 0; p < i; ++p)
            before += m_Setup.sets[p].hierarchical ? m_Setup.sets[p].numCh : 0;
        if (frame[i].dmixCodes.size() != LLDownMixCodeCount(s, before)) {
            error = "channel set " + std::to_string(i) + " needs " +
                    std::to_string(LLDownMixCodeCount(s, before)) + " downmix codes, " +
                    std::to_string(frame[i].dmixCodes.size()) + " given";
            return false;
        }
        if (!frame[i].core.empty() && frame[i].core.size() != s.numCh) {
            error = "channel set " + std::to_string(i) + " needs a core row per channel or none";
            return false;
        }
        for (const auto* h : {&frame[i].history, &frame[i].history3}) {
            if (!h->empty() && h->size() != s.numCh) {
                error = "channel set " + std::to_string(i) + " needs a history per channel";
                return false;
            }
            for (const int32_t* v : *h) {
                if (!v) {
                    error = "channel set " + std::to_string(i) + " has a channel without history";
                    return false;
                }
            }
        }
    }
    return true;
}

unsigned CLLFrameEncoder::GetFrmEmptyLSBs(const std::vector<LLSetFrameInput>& frame, unsigned b) const {
    const unsigned L = m_Sets[0][0]->Setup().frameLength;
    unsigned E = 16;
    bool any = false;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (b >= frame[i].bands.size()) continue;
        for (const int32_t* ch : frame[i].bands[b]) {
            unsigned chE = 16;
            bool nonZero = false;
            for (unsigned j = 0; j < L && chE > 0; ++j) {
                if (ch[j] != 0) {
                    chE = std::min(chE, TrailingZeros(ch[j]));
                    nonZero = true;
                }
            }
            E = std::min(E, nonZero ? chE : 0u);
            any = true;
        }
    }
    return any ? E : 0;
}

// Empty low bits are counted per band over every channel of every set that has the band
// (GetFrmEmptyLSBs); two-band sets keep theirs so that the band reconstruction stays exact.
void CLLFrameEncoder::RemoveEmptyLowBits(const std::vector<LLSetFrameInput>& frame) {
    const unsigned L = m_Sets[0][0]->Setup().frameLength;
    // The rows of the frame before are kept and written over: a frame's rows take their blocks
    // once per encode rather than once per frame.
    m_Work.resize(frame.size());
    for (size_t i = 0; i < frame.size(); ++i)
        if (frame[i].bands.empty() || m_nBands == 0) m_Work[i].clear();
    for (unsigned b = 0; b < m_nBands; ++b) {
        unsigned E = GetFrmEmptyLSBs(frame, b);
        // An embedded downmix is undone at the coded scale, where its rounded terms would no
        // longer match: sets that carry one keep their low bits.
        if (m_nBands > 1 || m_bEmbeddedDownMix) E = 0;
        E = std::min<unsigned>(E, static_cast<unsigned>(m_Setup.inputWidth - 1));
        m_R[b] = static_cast<unsigned>(m_Setup.inputWidth) - E;
        for (size_t i = 0; i < frame.size(); ++i) {
            if (b >= frame[i].bands.size()) continue;
            m_Work[i].resize(frame[i].bands.size());
            auto& rows = m_Work[i][b];
            rows.resize(frame[i].bands[b].size());
            for (size_t c = 0; c < rows.size(); ++c) {
                const int32_t* ch = frame[i].bands[b][c];
                rows[c].assign(ch, ch + L);
                for (int32_t& v : rows[c])
                    v >>= E;
            }
        }
    }
}

unsigned CLLFrameEncoder::ConfigureSegments() {
    // The cheapest partition level over the band-0 data of every set; ties keep the finer one.
    // The same header bytes go into every level, so they do not change the choice.
    uint64_t best = UINT64_MAX;
    unsigned bestLevel = 0;
    bool kept = false;
    for (unsigned a = 0; a < m_nLevels; ++a) {
        uint64_t total = 0;
        for (const auto& bands : m_Sets) {
            CLLObjEncEngine* e = bands[0];
            e->ConfigureObjInCurrentPartition(a);
            const unsigned segs = (e->Setup().frameLength / m_nSegBase) >> a;
            for (unsigned s = 0; s < segs; ++s)
                total += e->EstObjFSIZEInSegment(s);
        }
        if (total < best) {
            best = total;
            bestLevel = a;
            kept = true;
            for (const auto& bands : m_Sets)
                bands[0]->KeepPartition();
        }
    }
    // Band 0 takes back the best level as it was worked out above; the other bands work it out.
    for (const auto& bands : m_Sets)
        for (CLLObjEncEngine* e : bands) {
            if (kept && e == bands[0])
                e->TakeBackKeptPartition();
            else
                e->ConfigureObjInCurrentPartition(bestLevel);
            e->SaveCodingParamsInPartition(bestLevel);
        }
    return bestLevel;
}

// S covers the largest segment: its band data of every set, segment 0 with every header too
// (sized with 32-bit size fields, an upper bound).
unsigned CLLFrameEncoder::SegmentSizeWidth(const LLFrameHeader& h) const {
    LLFrameHeader wide = h;
    wide.segSizeWidth = 32;
    uint64_t H = GetCommonHeaderFsize(wide, 32);
    for (const auto& bands : m_Sets)
        H += GetObjectHeaderFsize(bands, wide);
    uint64_t largest = 0;
    for (unsigned s = 0; s < h.segCount; ++s) {
        uint64_t total = s == 0 ? H : 0;
        for (const auto& bands : m_Sets)
            for (const CLLObjEncEngine* e : bands)
                total += e->GetBandFsize(s);
        largest = std::max(largest, total);
    }
    return std::max(1u, LLCeilLog2(largest));
}

LLPackResult CLLFrameEncoder::EncodeFrame(const std::vector<LLSetFrameInput>& frame, int* out,
                                          unsigned capacityWords) {
    LLPackResult r;
    if (!Ok()) {
        r.error = m_sError;
        return r;
    }
    if (!CheckInput(frame, r.error)) return r;
    RemoveEmptyLowBits(frame);

    for (size_t i = 0; i < m_Sets.size(); ++i) {
        const LLChSetInfo& s = m_Setup.sets[i];
        for (unsigned b = 0; b < m_Sets[i].size(); ++b) {
            std::vector<const int*> ch;
            for (const auto& row : m_Work[i][b])
                ch.push_back(row.data());
            // Band 1 carries the band-1 history, band 3 its own; the others none.
            const std::vector<const int32_t*>* h = b == 1   ? &frame[i].history
                                                   : b == 3 ? &frame[i].history3
                                                            : nullptr;
            const int32_t* const* hist = h && !h->empty() ? h->data() : nullptr;
            // Every set loses the same empty low bits, so each set's resolution is its own
            // width less them: the decoder shifts a set's samples back by storage - resolution.
            const unsigned emptyLowBits = static_cast<unsigned>(m_Setup.inputWidth) - m_R[0];
            const unsigned pcmRes = static_cast<unsigned>(s.bitWidth) - emptyLowBits;
            m_Sets[i][b]->SetFrameInput(ch.data(), frame[i].residualType, pcmRes, hist, m_R[b]);
            if (b == 0) {
                if (!frame[i].core.empty()) m_Sets[i][b]->FormCoreResidual(frame[i].core.data(), m_R[0]);
                m_Sets[i][b]->SetDownMixCodes(frame[i].dmixCodes);
            }
        }
    }
    return EncodeResidualFrame(out, capacityWords);
}

LLPackResult CLLFrameEncoder::EncodeResidualFrame(int* out, unsigned capacityWords) {
    LLPackResult r;
    for (const auto& bands : m_Sets)
        for (CLLObjEncEngine* e : bands)
            e->PreProcessFrame();
    m_nLevel = ConfigureSegments();
    CLLObjEncEngine* first = m_Sets[0][0];
    LLFrameHeader h;
    h.numSets = static_cast<unsigned>(m_Sets.size());
    h.segCount = first->NumSegments();
    h.segLength = first->GetNumSamplesInSegment();
    h.bandCrcMode = m_nBandCrcMode;
    h.scalableLsb = m_bScalableLsb;
    h.fixedLsb = 0;
    h.chMaskWidth = m_nChMaskWidth;
    for (const auto& bands : m_Sets)
        for (CLLObjEncEngine* e : bands)
            e->FinishSegmentationSetup(32);
    h.segSizeWidth = SegmentSizeWidth(h);
    if (h.segSizeWidth > 32) {
        r.error = "lossless segment size needs a field wider than 32 bits";
        return r;
    }
    for (const auto& bands : m_Sets)
        for (CLLObjEncEngine* e : bands) {
            e->FinishSegmentationSetup(h.segSizeWidth);
            e->UpdateScalabilityStates();
        }
    return PackLosslessFrame(m_Sets, h, out, capacityWords);
}
