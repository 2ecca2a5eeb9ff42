// The lossless frame: common header, channel-set headers, navigation table and band data,
// each written by one function that both sizes (counting writer) and packs it.
#include "lossless/internal/LLFramePack.h"

#include <algorithm>
#include <cstring>

#include "streamformat/CmpCh.h"

namespace {

// log2 of a power of two; throws when v is not one (the header holds only the exponent).
unsigned Log2Exact(unsigned v, const char* field) {
    // v & (v - 1) clears the lowest set bit, leaving zero for a power of two. Zero would pass that
    // test as well, so it is ruled out first.
    if (v == 0 || (v & (v - 1)) != 0)
        throw LLFieldOverflow(std::string("lossless frame field \"") + field + "\": " + std::to_string(v) +
                              " is not a power of two");
    // 512 has ten bits and gives 9.
    return LLBitLength(v) - 1;
}

// A factor of 1, like every value other than 2, 4 and 8, becomes code 0; the factor is not checked
// here.
unsigned InterpolationCode(int factor) {
    switch (factor) {
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        return 0;
    }
}

} // namespace

// ---- channel-set engine: its part of the set header and its segment data ----

void CLLObjEncEngine::PackObjectHeader(LLBitWriter& out, unsigned headerBytes, unsigned M, unsigned S,
                                       bool scalableLsbFlag) const {
    const unsigned n = m_nNumCh;
    // The fields that describe the whole set are written by band 0 alone. The other bands append
    // just their own coding parameters, so band 0 has to come first in the list given to
    // WriteChSetHeader.
    if (m_Setup.band == 0) {
        const int fs = LLSampleRateIndex(m_Set.sampleRate);
        if (fs < 0) throw LLFieldOverflow("Actual sampling frequency not found in table.");
        // Ten bits holding size minus one allow headers of 1 to 1024 bytes. The width does not
        // depend on the value, which lets the sizing pass use a dummy size.
        out.Put(10, headerBytes - 1u, "channel-set header size");
        out.Put(4, n - 1, "channels");
        // Keeps one bit per channel, lowest channel first: six channels give the mask 0x3F. A set
        // bit means the channel is coded by itself, a clear bit that it holds the difference to
        // the core. Shifting by 32 or more is avoided by taking 0 - 1, which is all ones.
        out.Put(n, m_nuResidualType & ((n >= 32 ? 0 : 1ull << n) - 1), "residual type");
        out.Put(5, m_nPcmResolution - 1u, "PCM resolution");
        out.Put(5, static_cast<unsigned>(m_Set.bitWidth - 1), "storage width");
        out.Put(4, static_cast<unsigned>(fs), "sample-rate index");
        out.Put(2, InterpolationCode(m_Set.interpFactor), "interpolation code");
        out.Put(2, m_Set.replacementGroup, "replacement group");
        if (m_Set.replacementGroup != 0) out.Put(1, m_Set.activeReplacement, "active replacement");
        if (m_Set.oneToOneMapping) {
            out.Put(1, m_Set.primary, "primary");
            out.Put(1, m_Set.dmixPresent, "downmix present");
            if (m_Set.dmixPresent) {
                out.Put(1, m_Set.dmixEmbedded, "downmix embedded");
                if (m_Set.primary) out.Put(3, m_Set.dmixType, "downmix type");
            }
            out.Put(1, m_Set.hierarchical, "hierarchical");
            // No count precedes the codes, so their number must follow from the downmix type and
            // channel counts, as LLDownMixCodeCount works it out.
            if (m_Set.dmixPresent)
                for (unsigned code : m_DmixCodes)
                    out.Put(9, code, "downmix coefficient");
            out.Put(1, m_Set.chMaskEnabled, "channel mask enabled");
            if (m_Set.chMaskEnabled) {
                // M is the mask width that the common header announces for the whole frame.
                out.Put(M, m_Set.chMask, "channel mask");
            } else {
                // Without a mask each channel still takes 25 bits of position (9 + 9 + 7), written
                // as zeros.
                for (unsigned c = 0; c < n; ++c) {
                    out.Put(9, 0, "polar radius");
                    out.Put(9, 0, "polar angle theta");
                    out.Put(7, 0, "polar angle phi");
                }
            }
        } else {
            out.Put(1, 0, "speaker configuration");
        }
        // The bit exists just for rates above 96000, where it tells two bands from four: 192000
        // writes 0, 384000 writes 1.
        if (m_Set.sampleRate > 96000) out.Put(1, LLBandCount(m_Set.sampleRate) == 4, "extra bands");
    }

    // Pairing, predictor orders and coefficients of this band.
    out.Put(1, n > 1, "pairwise decorrelation");
    // Each channel number takes the bits needed for n values, so six channels use 3 bits each. A
    // single channel has no order and no pairs.
    if (n > 1) {
        const unsigned w = LLCeilLog2(n);
        for (unsigned p = 0; p < n; ++p)
            out.Put(w, m_ChOrder[p], "channel order");
        // With an odd channel count the last channel belongs to no pair and gets no flag.
        for (unsigned q = 0; q < n / 2; ++q) {
            out.Put(1, m_JointUsed[q], "pair coefficient present");
            if (m_JointUsed[q]) out.Put(7, LLZigzag(m_PairCoef[q]), "pair coefficient");
        }
    }
    // EffectiveSlot swaps the second channel of a jointly coded pair for the pair's joint slot, so
    // the order describes the samples really coded. WriteBandData picks its slots from the chosen
    // partition's jointUsed, so m_JointUsed must hold the same choice.
    for (unsigned p = 0; p < n; ++p)
        out.Put(4, static_cast<unsigned>(m_Pred[EffectiveSlot(p, m_JointUsed)].order), "adaptive order");
    // The orders of all channels are out by now, so a reader knows which channels have this field:
    // those with adaptive order 0.
    for (unsigned p = 0; p < n; ++p) {
        const LLPredictorChoice& pc = m_Pred[EffectiveSlot(p, m_JointUsed)];
        if (pc.order == 0) out.Put(2, static_cast<unsigned>(pc.fixedOrder), "fixed order");
    }
    // A channel of order 0 adds nothing here, because the inner loop does not run.
    for (unsigned p = 0; p < n; ++p) {
        const LLPredictorChoice& pc = m_Pred[EffectiveSlot(p, m_JointUsed)];
        for (int i = 0; i < pc.order; ++i)
            out.Put(8, LLZigzag(pc.indices[i]), "reflection coefficient");
    }

    // One size serves every segment of the band. Segment 0 can stand for the rest because they all
    // hold the same number of samples with the same LSB counts.
    const uint64_t lsbSection = LsbBytes(0);
    if (m_Setup.band == 0) {
        // Band 0 has no split flag of its own; the flag in the common header decides. With the
        // split switched off the counts are written as zeros, but the fields must stay.
        if (scalableLsbFlag) {
            out.Put(S, lsbSection, "LSB section size");
            for (unsigned c = 0; c < n; ++c)
                out.Put(4, m_Setup.lsbSplit ? m_LsbCount[c] : 0, "LSB count");
            for (unsigned c = 0; c < n; ++c)
                out.Put(4, 0, "bit-width adjustment");
        }
    } else {
        // The band-1 samples carry the embedded downmix; bands 2 and 3 do not.
        if (m_Set.oneToOneMapping && m_Set.dmixPresent && m_Set.dmixEmbedded)
            out.Put(1, m_Setup.band == 1, "band downmix embedded");
        out.Put(1, lsbSection != 0, "MSB/LSB split");
        if (lsbSection != 0) {
            out.Put(S, lsbSection, "LSB section size");
            for (unsigned c = 0; c < n; ++c)
                out.Put(4, m_LsbCount[c], "LSB count");
        }
        out.Put(1, 0, "scalable resolution");
    }
}

// Segment layout: flags, coding parameters, then the samples channel by channel, with the
// decimator history closing segment 0. The parameters of a segment are written in full, never
// taken over from the one before.
void CLLObjEncEngine::WriteBandData(LLBitWriter& out, unsigned s, const Partition& P) const {
    const unsigned n = m_nNumCh, A = m_nParamWidth, Ls = m_nSegLength;
    const unsigned Lp = LLCeilLog2(Ls);
    const bool common = P.common[s];
    if (s > 0) out.Put(1, 0, "reuse parameters");
    out.Put(1, common, "common parameters");
    // Common coding has one entry per segment, separate coding one per segment and slot. With six
    // channels and nine slots, position 3 of a joint pair in segment 2 reads entry 2 * 9 + 7 = 25.
    auto coding = [&](unsigned p) -> const LLCoding& {
        return common ? P.commonCoding[s] : P.coding[s * NumSlots() + EffectiveSlot(p, P.jointUsed)];
    };
    const unsigned sets = common ? 1 : n;
    for (unsigned p = 0; p < sets; ++p) {
        const LLCoding& c = coding(p);
        out.Put(1, c.rice, "Rice coding");
        // The common form has no hybrid flag, so a common coding must have hybridWidth 0.
        // Otherwise the samples below would be written in a form that the parameters do not
        // announce.
        if (!common && c.rice) {
            out.Put(1, c.hybridWidth != 0, "hybrid Rice");
            if (c.hybridWidth) out.Put(A, c.hybridWidth - 1u, "isolated-sample width");
        }
    }
    for (unsigned p = 0; p < sets; ++p) {
        const LLCoding& c = coding(p);
        // Part A exists in segment 0 alone, so the later segments have no parameter for it.
        if (s == 0) out.Put(A, LLParamCode(c.rice, c.paramA), "part-A parameter");
        out.Put(A, LLParamCode(c.rice, c.paramB), "part-B parameter");
    }
    const unsigned commonQA = CommonQA(P.jointUsed);
    for (unsigned p = 0; p < n; ++p) {
        const unsigned slot = EffectiveSlot(p, P.jointUsed);
        const int* x = m_Slot[slot].data();
        const LLCoding& c = coding(p);
        // The first qa samples of the frame have no full prediction history and get their own
        // parameter. With order 8 and 512 samples per segment, 8 samples use paramA and the other
        // 504 use paramB. Common coding needs one split point for all channels, hence commonQA.
        const unsigned qa = s == 0 ? (common ? commonQA : static_cast<unsigned>(m_Pred[slot].order)) : 0;
        const int* partB = s == 0 ? x + qa : x + static_cast<size_t>(s) * Ls;
        if (qa) {
            if (c.rice)
                WriteRice(out, x, qa, c.paramA);
            else
                WriteLinear(out, x, qa, c.paramA);
        }
        if (!c.rice)
            WriteLinear(out, partB, Ls - qa, c.paramB);
        else if (c.hybridWidth)
            WriteHybridRice(out, partB, Ls - qa, c.paramB, c.hybridWidth, Lp);
        else
            WriteRice(out, partB, Ls - qa, c.paramB);
    }
    // The history lies inside segment 0, so it counts towards that segment's announced size and
    // its CRC.
    if (s == 0 && HasHistory()) {
        out.Put(5, kLLHistoryWidth - 1, "history width");
        for (unsigned c = 0; c < n; ++c)
            for (int32_t v : m_History[c])
                out.Put(kLLHistoryWidth, static_cast<uint32_t>(v), "decimator history");
    }
}

// startByte must be the position before the first bit of this part, since the CRC is taken from
// there. Mode 1 and above protect the MSB part, mode 2 and above the LSB part too.
void CLLObjEncEngine::PackMSBInSegment(LLBitWriter& out, unsigned s, uint64_t startByte) const {
    WriteBandData(out, s, m_Chosen);
    if (m_Setup.bandCrcMode >= 1) out.PutCrc16(startByte);
    out.AlignByte();
}

void CLLObjEncEngine::PackLSBInSegment(LLBitWriter& out, unsigned s, uint64_t startByte) const {
    // An empty LSB part writes nothing at all, not even a CRC, which matches the zero that
    // LsbBytes reports.
    if (LsbBytes(s) == 0) return;
    const unsigned Ls = m_nSegLength;
    for (unsigned c = 0; c < m_nNumCh; ++c) {
        const unsigned C = m_LsbCount[c];
        // The bits are stored raw. 512 samples with C = 3 take 1536 bits, or 192 bytes.
        for (unsigned j = 0; C > 0 && j < Ls; ++j)
            out.Put(C, m_Lsb[c][static_cast<size_t>(s) * Ls + j], "LSB value");
    }
    if (m_Setup.bandCrcMode >= 2) out.PutCrc16(startByte);
    out.AlignByte();
}

// ---- frame sections ----

static void WriteCommonHeaderFields(LLBitWriter& out, const LLFrameHeader& h, unsigned headerBytes,
                                    unsigned width) {
    out.Put(32, kLLSyncWord, "sync word");
    out.Put(4, 0, "version");
    out.Put(8, headerBytes - 1u, "header size");
    out.Put(5, width - 1u, "frame-size field width");
    // The sizing pass has no frame size yet and passes 0, which is written as 0 instead of
    // wrapping round.
    out.Put(width, h.frameSize ? h.frameSize - 1 : 0, "frame size");
    out.Put(4, h.numSets - 1u, "channel sets");
    // Segment count and segment length must be powers of two, as the fields hold exponents up to
    // 15.
    out.Put(4, Log2Exact(h.segCount, "segment count"), "segment count");
    out.Put(4, Log2Exact(h.segLength, "segment length"), "segment length");
    out.Put(5, h.segSizeWidth - 1u, "segment-size field width");
    out.Put(2, h.bandCrcMode, "band CRC mode");
    out.Put(1, h.scalableLsb, "scalable-LSB flag");
    out.Put(5, h.chMaskWidth - 1u, "channel-mask width");
    if (h.scalableLsb) out.Put(4, h.fixedLsb, "fixed LSB width");
    // The CRC starts at byte 4, so the sync word is left out of it.
    out.PutCrc16(4);
    out.AlignByte();
}

// The header's length depends on the field width but not on the frame size, so the size is zeroed
// and an old value in h cannot disturb a trial with a narrower field.
uint64_t GetCommonHeaderFsize(const LLFrameHeader& h, unsigned width) {
    LLFrameHeader probe = h;
    probe.frameSize = 0;
    LLBitWriter count;
    WriteCommonHeaderFields(count, probe, 1, width);
    return count.Bytes();
}

void PackCommonHeader(LLBitWriter& out, const LLFrameHeader& h) {
    WriteCommonHeaderFields(out, h, static_cast<unsigned>(GetCommonHeaderFsize(h, h.frameSizeWidth)),
                            h.frameSizeWidth);
}

// Band 0 must lead the list. The CRC covers the parts of all the bands together, and headerBytes
// counts those parts and the CRC.
void WriteChSetHeader(LLBitWriter& out, const std::vector<CLLObjEncEngine*>& bands, unsigned headerBytes,
                      const LLFrameHeader& h) {
    const uint64_t start = out.Bytes();
    for (const CLLObjEncEngine* e : bands)
        e->PackObjectHeader(out, headerBytes, h.chMaskWidth, h.segSizeWidth, h.scalableLsb);
    out.PutCrc16(start);
}

// The header contains its own size, so it is measured with 1 in that field; the field's fixed
// width keeps the count right.
uint64_t GetObjectHeaderFsize(const std::vector<CLLObjEncEngine*>& bands, const LLFrameHeader& h) {
    LLBitWriter count;
    WriteChSetHeader(count, bands, 1, h);
    return count.Bytes();
}

// The order is band, then segment, then set, and it must stay the same as the data loop in
// PackLosslessFrame, because the entries have no labels. An entry holds size minus one, so each
// part needs at least one byte. Sets with fewer bands are passed over.
void PackNavigationTable(LLBitWriter& out, const LLFrameEngines& sets, const LLFrameHeader& h) {
    const uint64_t start = out.Bytes();
    for (unsigned b = 0; b < 4; ++b)
        for (unsigned s = 0; s < h.segCount; ++s)
            for (const auto& bands : sets)
                if (b < bands.size())
                    out.Put(h.segSizeWidth, bands[b]->GetBandFsize(s) - 1, "navigation entry");
    out.PutCrc16(start);
}

// The entries have a fixed width, so 16 segments of two bands at 12 bits give 48 bytes, and 50
// with the CRC.
uint64_t GetNaviFsize(const LLFrameEngines& sets, const LLFrameHeader& h) {
    LLBitWriter count;
    PackNavigationTable(count, sets, h);
    return count.Bytes();
}

// Everything but the common header and the final padding. The common header is left out because
// its length depends on the frame size still to be found.
uint64_t FrameBodyBytes(const LLFrameEngines& sets, const LLFrameHeader& h) {
    uint64_t bytes = GetNaviFsize(sets, h);
    for (const auto& bands : sets) {
        bytes += GetObjectHeaderFsize(bands, h);
        for (const CLLObjEncEngine* e : bands)
            bytes += e->GetObjectFsize();
    }
    return bytes;
}

// The size field's width changes the header's length, which changes the size. The width starts at
// the smallest that could hold the body and grows until the total fits. A body of 4090 bytes
// starts at 12 bits; with a 20-byte header the frame is 4112 bytes, more than 4096, so 13 bits are
// tried. On failure h is left unchanged.
bool SettleFrameSize(LLFrameHeader& h, uint64_t bodyBytes) {
    unsigned k = std::max(1u, LLCeilLog2(bodyBytes));
    for (;;) {
        if (k > 32) return false;
        const uint64_t F = (GetCommonHeaderFsize(h, k) + bodyBytes + 3) / 4 * 4;
        // The field stores F - 1, so F may equal 2^k. When the test fails, F is above 2^k and the
        // next k is larger, so the loop ends.
        if (F <= (1ull << k)) {
            h.frameSize = F;
            h.frameSizeWidth = k;
            return true;
        }
        k = LLCeilLog2(F);
    }
}

// ---- the whole frame ----

static void Check(uint64_t got, uint64_t expected, const std::string& what) {
    // Sizes are announced before the data is written, so a mismatch would misplace everything
    // after it. PackLosslessFrame catches the exception and reports it.
    if (got != expected)
        throw LLFieldOverflow(what + " takes " + std::to_string(got) + " bytes, " + std::to_string(expected) +
                              " were announced");
}

// Both parts must take exactly the bytes that the navigation table was built from. The return
// value is the LSB part without its two CRC bytes: 194 bytes in mode 2 count as 192.
uint64_t CLLObjEncEngine::PackObjectInSegment(LLBitWriter& out, unsigned s, const std::string& where) const {
    uint64_t start = out.Bytes();
    PackMSBInSegment(out, s, start);
    Check(out.Bytes() - start, MsbBytes(s), "MSB part of " + where);
    start = out.Bytes();
    PackLSBInSegment(out, s, start);
    Check(out.Bytes() - start, LsbBytes(s), "LSB part of " + where);
    return LsbBytes(s) ? LsbBytes(s) - (m_Setup.bandCrcMode >= 2 ? 2 : 0) : 0;
}

LLPackResult PackLosslessFrame(const LLFrameEngines& sets, LLFrameHeader h, int* out,
                               unsigned capacityWords) {
    LLPackResult r;
    try {
        // The size is settled before out is touched, so a frame that is too large leaves the
        // buffer as it was. A failure later on can leave part of a frame there, with ok not set.
        if (!SettleFrameSize(h, FrameBodyBytes(sets, h))) {
            r.error = "lossless frame size needs a field wider than 32 bits";
            return r;
        }
        if (h.frameSize / 4 > capacityWords) {
            r.error =
                "lossless frame of " + std::to_string(h.frameSize) + " bytes does not fit the output buffer";
            return r;
        }
        std::memset(out, 0, static_cast<size_t>(h.frameSize));
        CCmpCh packer(32);
        packer.pnBuffer = out;
        packer.nBufSizeWords = static_cast<int>(h.frameSize / 4);
        packer.nAlignBits = 32;
        packer.ResetBuffer();
        LLBitWriter w(&packer);

        PackCommonHeader(w, h);
        Check(w.Bytes(), GetCommonHeaderFsize(h, h.frameSizeWidth), "common header");
        for (size_t i = 0; i < sets.size(); ++i) {
            const uint64_t start = w.Bytes();
            // Measured first, because the size is the set header's first field.
            const uint64_t size = GetObjectHeaderFsize(sets[i], h);
            WriteChSetHeader(w, sets[i], static_cast<unsigned>(size), h);
            Check(w.Bytes() - start, size, "channel-set header " + std::to_string(i));
        }
        const uint64_t naviStart = w.Bytes();
        PackNavigationTable(w, sets, h);
        Check(w.Bytes() - naviStart, GetNaviFsize(sets, h), "navigation table");
        // The same nesting as in PackNavigationTable: the nth part written here belongs to the nth
        // entry there.
        for (unsigned b = 0; b < 4; ++b) {
            for (unsigned s = 0; s < h.segCount; ++s) {
                for (size_t i = 0; i < sets.size(); ++i) {
                    if (b >= sets[i].size()) continue;
                    const CLLObjEncEngine* e = sets[i][b];
                    const std::string where = "set " + std::to_string(i) + " band " + std::to_string(b) +
                                              " segment " + std::to_string(s);
                    r.lsbBytes += e->PackObjectInSegment(w, s, where);
                }
            }
        }
        // The outer remainder turns 32 into 0 for a frame that already ends on a word; 8 bits over
        // give 24 bits of padding.
        const unsigned pad = static_cast<unsigned>((32 - w.Bits() % 32) % 32);
        w.Put(pad, 0, "frame padding");
        packer.PackLastWord();
        r.bytes = w.Bits() / 8;
        Check(r.bytes, h.frameSize, "lossless frame");
        r.ok = true;
    } catch (const LLFieldOverflow& e) {
        // Both kinds of exception end up as an error text in the result; other types pass on to
        // the caller.
        r.error = e.what();
    } catch (const char* e) {
        r.error = std::string("lossless frame packer: ") + e;
    }
    return r;
}
