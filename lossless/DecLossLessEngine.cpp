// The lossless decoder engine: frame headers, navigation table and band-by-band decoding.
#include "lossless/DecLossLessEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lossless/LLReport.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/CmpCh.h"

// Decodes a lossless frame one frequency band at a time into sample stores that the engine owns.
// Decoding band 0 also parses the frame: common header, channel set headers, then the navigation
// table that locates each segment's data; later bands depend on that result. One bit cursor is
// shared by all parsing, so its limit is reset between stages. Channel set decoders do the actual
// unpacking, writing through per-band pointer tables into the stores. Decimator history is saved
// before each band and restored if its sets fail. Joining the split-off low bits is a separate
// step after decoding.
CDecLossLessEngine::CDecLossLessEngine() {
    ReallocNumChSetDecoders(1);
}

CDecLossLessEngine::~CDecLossLessEngine() {
    Empty();
}

// Fails once Empty() has dropped the decoders, and DecodeFrame(words) refuses to run until this
// has been called.
bool CDecLossLessEngine::Init(bool) {
    if (m_pChSetDecoders.empty()) return false;
    const bool ok = m_pChSetDecoders[0]->InitializeDecoder(32);
    // The stores start again from zero; they are made when the first frame is parsed.
    if (m_nStoreSamples != 0) {
        const size_t n = size_t(kBands) * kChannelsPerBand * m_nStoreSamples;
        std::fill_n(m_MsbStore.get(), n, 0);
        std::fill_n(m_LsbStore.get(), n, 0u);
    }
    for (unsigned b = 0; b < kBands; ++b)
        ResetChannelTables(b);
    ResetDeciHistory();
    m_bInitialised = true;
    return ok;
}

// Points each channel of the band back at its own store, undoing any reordering of the pointers.
// Does nothing before the first allocation.
void CDecLossLessEngine::ResetChannelTables(unsigned band) {
    if (m_nStoreSamples == 0) return;
    for (unsigned c = 0; c < kChannelsPerBand; ++c) {
        const size_t at = (size_t(band) * kChannelsPerBand + c) * m_nStoreSamples;
        m_pnMsbCh[band][c] = &m_MsbStore[at];
        m_pnLsbCh[band][c] = &m_LsbStore[at];
    }
}

// Only ever grows. Both new blocks are allocated before any member changes, so a throwing
// allocation leaves the engine as it was. The stores lie end to end, so each must be copied
// separately: going from 512 to 1024 samples, store 3 moves from offset 1536 to 3072. The added
// samples are zero.
void CDecLossLessEngine::ReserveStores(unsigned samples) {
    const unsigned old = m_nStoreSamples;
    if (samples <= old) return;
    constexpr size_t kStores = size_t(kBands) * kChannelsPerBand;
    std::unique_ptr<int[]> msb(new int[kStores * samples]());
    std::unique_ptr<unsigned[]> lsb(new unsigned[kStores * samples]());
    for (size_t k = 0; k < kStores && old != 0; ++k) {
        std::copy_n(&m_MsbStore[k * old], old, &msb[k * samples]);
        std::copy_n(&m_LsbStore[k * old], old, &lsb[k * samples]);
    }
    // Store k of a pointer: its offset in the old allocation over the old length, or its own
    // place in the tables before the first allocation.
    for (unsigned b = 0; b < kBands; ++b)
        for (unsigned c = 0; c < kChannelsPerBand; ++c) {
            const size_t own = size_t(b) * kChannelsPerBand + c;
            // Pointers may have been reordered, so the store number is recovered from the address:
            // offset 1536 / 512 = 3. This needs the old base, so it must come before the moves
            // below.
            const size_t m = old != 0 ? size_t(m_pnMsbCh[b][c] - m_MsbStore.get()) / old : own;
            const size_t l = old != 0 ? size_t(m_pnLsbCh[b][c] - m_LsbStore.get()) / old : own;
            m_pnMsbCh[b][c] = &msb[m * samples];
            m_pnLsbCh[b][c] = &lsb[l * samples];
        }
    m_MsbStore = std::move(msb);
    m_LsbStore = std::move(lsb);
    m_nStoreSamples = samples;
}

// The pointer tables refer into the stores, so both are cleared together. No decoders remain
// afterwards.
void CDecLossLessEngine::Empty() {
    std::memset(m_pnMsbCh, 0, sizeof(m_pnMsbCh));
    std::memset(m_pnLsbCh, 0, sizeof(m_pnLsbCh));
    m_MsbStore.reset();
    m_LsbStore.reset();
    m_nStoreSamples = 0;
    m_bInitialised = false;
    m_pChSetDecoders.clear();
    m_NaviOffset.clear();
    m_NaviSize.clear();
    m_BandBytes.clear();
    m_BandSegBytes.clear();
    ResetDeciHistory();
    std::memset(m_nHistChMask, 0, sizeof(m_nHistChMask));
    std::memset(m_nSavedHistChMask, 0, sizeof(m_nSavedHistChMask));
    m_pAssetHdr = nullptr;
    m_bSpkrOutSelect = true;
    m_nNumFreqBands = 0;
    m_nNumChSetsDecoded = 0;
}

// Keeps the stores and the navigation table; decimator history survives unless its clearing is
// asked for.
void CDecLossLessEngine::Reset(bool bClearHistory) {
    m_nNumChSetsDecoded = 0;
    m_nLastDecodedChSet = 0;
    if (bClearHistory) ResetDeciHistory();
    for (auto& d : m_pChSetDecoders)
        d->Reset();
}

// The saved copies are cleared as well, so a later recall cannot bring back old history.
void CDecLossLessEngine::ResetDeciHistory() {
    std::memset(m_nDeciHistBand1, 0, sizeof(m_nDeciHistBand1));
    std::memset(m_nDeciHistBand3, 0, sizeof(m_nDeciHistBand3));
    std::memset(m_nSavedHistBand1, 0, sizeof(m_nSavedHistBand1));
    std::memset(m_nSavedHistBand3, 0, sizeof(m_nSavedHistBand3));
}

// Never shrinks, but growing rebuilds all decoders: their state is lost and pointers to them
// become invalid. Each decoder points back at this engine, which must therefore stay at its
// address.
bool CDecLossLessEngine::ReallocNumChSetDecoders(unsigned n) {
    if (m_pChSetDecoders.size() >= n) return true;
    m_pChSetDecoders.clear();
    for (unsigned i = 0; i < n; ++i) {
        auto d = std::make_unique<CKTLLLChSetDecoder>();
        d->m_pEngine = this;
        d->InitializeDecoder(32);
        m_pChSetDecoders.push_back(std::move(d));
    }
    return true;
}

// More decoders than sets can remain from an earlier frame, so loops must be bounded by
// m_nNumChSets and not by the vector's size.
void CDecLossLessEngine::ManageNumChSetDecoders() {
    ReallocNumChSetDecoders(m_nNumChSets);
    m_nNumChSetsDecoded = m_nNumChSets;
    m_nNumChSetsNotDecoded = 0;
}

// The smaller of the frame size and the bytes held: 4096 with 3000 held gives 3000. A held count
// of zero or less sets no bound.
uint64_t CDecLossLessEngine::ReadableBytes() const {
    uint64_t n = m_nFrameSize;
    if (m_nFrmLossLessBytes > 0 && uint64_t(m_nFrmLossLessBytes) < n) n = uint64_t(m_nFrmLossLessBytes);
    return n;
}

bool CDecLossLessEngine::UnpackCommonHeader(const int* words, bool) {
    if (words == nullptr) return false;
    // Until the frame size is known, reads are bounded by the bytes held (when given) or by the
    // largest common header.
    m_Cursor.Attach(words, m_nFrmLossLessBytes > 0 ? uint64_t(m_nFrmLossLessBytes) : 256 + 4);
    if (m_Cursor.ReadBits(32) != kSyncWord || m_Cursor.m_bOverrun) return false;
    m_nVersion = m_Cursor.ReadBits(4) + 1;
    m_nHeaderSize = m_Cursor.ReadBits(8) + 1;
    const unsigned w = m_Cursor.ReadBits(5) + 1;
    m_nBits4FrameSize = w;
    // The field's own width is coded, 1 to 32 bits. Widening before the + 1 keeps a 32-bit field
    // of all ones from wrapping to 0.
    m_nFrameSize = uint64_t(m_Cursor.ReadBits(w)) + 1;
    if (m_Cursor.m_bOverrun || m_nHeaderSize < 8 || m_nFrameSize < m_nHeaderSize ||
        m_nHeaderSize > ReadableBytes())
        return false;
    // The range starts after the sync word and includes the stored CRC, so an intact header yields
    // 0. The size checks above must come first because they bound this read.
    if (KTLLLcrc16(words, 4, m_nHeaderSize, false) != 0) {
        llreport::Say("Error with common header CRC!\n");
        return false;
    }
    // Keeps the remaining fields from running into the two CRC bytes.
    m_Cursor.m_nLimitBits = uint64_t(m_nHeaderSize - 2) * 8;
    m_nNumChSets = m_Cursor.ReadBits(4) + 1;
    m_nNumSegments = 1u << m_Cursor.ReadBits(4);
    m_nSegmentSize = 1u << m_Cursor.ReadBits(4);
    m_nBits4SegSize = m_Cursor.ReadBits(5) + 1;
    m_nBandCrcMode = m_Cursor.ReadBits(2);
    m_bScalableLSBs = m_Cursor.ReadBits(1) != 0;
    m_nBits4ChMask = m_Cursor.ReadBits(5) + 1;
    if (m_bScalableLSBs) m_nFixedLSBWidth = m_Cursor.ReadBits(4);
    if (m_Cursor.m_bOverrun) return false;
    m_Cursor.m_nLimitBits = ReadableBytes() * 8;
    return true;
}

bool CDecLossLessEngine::UnpackLLHeader(const int* words, unsigned& bytePos, bool) {
    if (!UnpackCommonHeader(words, false)) return false;
    bytePos = m_nHeaderSize;
    ManageNumChSetDecoders();
    for (unsigned i = 0; i < m_nNumChSets; ++i) {
        // Each set header starts with the full frame limit and no overrun, whatever the previous
        // one left in the cursor.
        m_Cursor.m_nLimitBits = ReadableBytes() * 8;
        m_Cursor.m_bOverrun = false;
        if (!m_pChSetDecoders[i]->UnpackObjHeader(words, bytePos, i, false, false)) return false;
    }
    m_Cursor.m_nLimitBits = ReadableBytes() * 8;
    CKTLLLChSetDecoder& set0 = *m_pChSetDecoders[0];
    if (m_bCheckICBuffer) {
        const unsigned rate = set0.m_nSampleRate / set0.m_nNumFreqBands;
        // A segment may last at most 8 ms at the rate of one band. With 192000 Hz in 2 bands, 512
        // samples take 5.3 ms and pass, while 1024 take 10.7 ms and are refused.
        if (double(m_nSegmentSize) / double(rate) > 0.008) {
            llreport::Say("Decoded XLL exceeds IC output buffer specification.\n");
            llreport::Say("Lossless stream encoded w/ obsolete encoder\n");
            return false;
        }
    }
    for (unsigned g = 1; g <= 3; ++g) {
        // A negative index means that no set was chosen for this group.
        const int want = m_nDesiredActiveReplacementChSetIndex[g - 1];
        if (want < 0 || !HaveChSetMemberOfReplacementGroup(g)) continue;
        if (unsigned(want) >= m_nNumChSets || m_pChSetDecoders[want]->m_nReplacementGroup != g) return false;
    }
    unsigned frameSamples = 0;
    for (unsigned i = 0; i < m_nNumChSets; ++i) {
        m_pChSetDecoders[i]->CalulateFrameSize(set0.m_nSampleRate);
        const unsigned n = m_pChSetDecoders[i]->m_nSamplesPerFrame;
        if (n > kMaxStoreSamples) return false;
        frameSamples = std::max(frameSamples, n);
    }
    // Every set's frame fits the stores from here on, whatever later fails.
    ReserveStores(frameSamples);
    // Must follow the set headers: their band counts fix the table's size, and bytePos now stands
    // at its start.
    if (!UnpackNavigationTable(words, bytePos)) return false;
    DeriveEmbeddedStereoPrmDownMixCoeff();
    if (!ManageNumChannelsDecoded()) return false;
    if (!GetOne2OneMapChs2SpkrsFlag() && !ManageCfgForNotOne2OneCh2Spker()) return false;
    DeriveSpeakerDistance();
    return true;
}

bool CDecLossLessEngine::UnpackNavigationTable(const int* words, unsigned& bytePos) {
    m_nNumFreqBands = 0;
    m_nTotalBands = 0;
    for (unsigned i = 0; i < m_nNumChSets; ++i) {
        const unsigned b = m_pChSetDecoders[i]->m_nNumFreqBands;
        m_nTotalBands += b;
        if (b > m_nNumFreqBands) m_nNumFreqBands = b;
    }
    // Bits are rounded up to whole bytes: 1 band, 4 segments and 11 bits make 44 bits, hence 6
    // bytes. The two bytes added next are the CRC.
    const uint64_t tableBytes = (uint64_t(m_nTotalBands) * m_nNumSegments * m_nBits4SegSize + 7) / 8;
    const uint64_t end = uint64_t(bytePos) + tableBytes + 2;
    if (end > ReadableBytes()) return false;
    if (KTLLLcrc16(words, bytePos, unsigned(end), false) != 0) {
        llreport::Say("Error with navigation table!\n");
        return false;
    }
    m_NaviOffset.assign(size_t(m_nNumFreqBands) * m_nNumSegments * m_nNumChSets, 0);
    m_NaviSize.assign(m_NaviOffset.size(), 0);
    m_BandBytes.assign(m_nNumFreqBands, 0);
    m_BandSegBytes.assign(size_t(m_nNumFreqBands) * m_nNumSegments, 0);
    m_Cursor.SeekByte(bytePos);
    uint64_t at = end; // entries follow the data order, so their running sum is each offset
    for (unsigned b = 0; b < m_nNumFreqBands; ++b)
        for (unsigned s = 0; s < m_nNumSegments; ++s)
            for (unsigned i = 0; i < m_nNumChSets; ++i) {
                // A set with fewer bands has no entry in the stream, so nothing may be read for
                // it. Its size stays 0, which GetNaviData reports as absent; real sizes are at
                // least 1.
                if (m_pChSetDecoders[i]->m_nNumFreqBands <= b) continue;
                const uint32_t size = m_Cursor.ReadBits(m_nBits4SegSize) + 1;
                // With data starting at 100 and sizes 40 and 25, the offsets are 100 and 140 and
                // the next is 165.
                m_NaviOffset[NaviIndex(b, s, i)] = at;
                m_NaviSize[NaviIndex(b, s, i)] = size;
                m_BandBytes[b] += size;
                m_BandSegBytes[size_t(b) * m_nNumSegments + s] += size;
                at += size;
            }
    if (m_Cursor.m_bOverrun || at > ReadableBytes()) return false;
    bytePos = unsigned(end);
    m_nBandDataOffset = end;
    return true;
}

bool CDecLossLessEngine::GetNaviData(unsigned seg, unsigned set, unsigned band, unsigned& byteOffset,
                                     unsigned& byteSize) const {
    if (m_NaviOffset.empty() || seg >= m_nNumSegments || set >= m_nNumChSets || band >= m_nNumFreqBands)
        return false;
    const size_t i = NaviIndex(band, seg, set);
    if (m_NaviSize[i] == 0) return false;
    byteOffset = unsigned(m_NaviOffset[i]);
    byteSize = m_NaviSize[i];
    return true;
}

bool CDecLossLessEngine::GetNaviData(unsigned seg, const CKTLLLChSetDecoder* set, unsigned band,
                                     unsigned& byteOffset, unsigned& byteSize) const {
    for (unsigned i = 0; i < m_nNumChSets && i < m_pChSetDecoders.size(); ++i)
        if (m_pChSetDecoders[i].get() == set) return GetNaviData(seg, i, band, byteOffset, byteSize);
    return false;
}

// Needs the header size from an earlier UnpackCommonHeader. The position is local, but the shared
// cursor and the first decoder's fields are overwritten.
bool CDecLossLessEngine::PeekFirstChSetHeader(const int* words, unsigned& sampleRate, unsigned& storageWidth,
                                              unsigned& bitResolution) {
    if (words == nullptr || m_pChSetDecoders.empty() || m_nHeaderSize == 0) return false;
    m_Cursor.Attach(words, ReadableBytes());
    unsigned pos = m_nHeaderSize;
    CKTLLLChSetDecoder& set0 = *m_pChSetDecoders[0];
    if (!set0.UnpackObjHeader(words, pos, 0, true, false)) return false;
    sampleRate = set0.m_nSampleRate;
    storageWidth = set0.m_nStorageWidth;
    bitResolution = set0.m_nBitResolution;
    return true;
}

bool CDecLossLessEngine::PeekFirstChSetHeaderSize(const int* words, unsigned& size) {
    if (words == nullptr || m_pChSetDecoders.empty() || m_nHeaderSize == 0) return false;
    m_Cursor.Attach(words, ReadableBytes());
    unsigned pos = m_nHeaderSize;
    if (!m_pChSetDecoders[0]->UnpackObjHeader(words, pos, 0, false, true)) return false;
    size = m_pChSetDecoders[0]->m_nHeaderSize;
    return true;
}

bool CDecLossLessEngine::UnpackLLFrame(bool bHeaderOnly) {
    if (m_pnLLFrame == nullptr || m_pChSetDecoders.empty() || !m_pChSetDecoders[0]->m_bInitialised)
        return false;
    unsigned pos = 0;
    if (!UnpackLLHeader(m_pnLLFrame, pos, false)) return false;
    if (bHeaderOnly) return true;
    // Walks all segments of band 0 without output buffers and stops at the first failure.
    for (unsigned s = 0; s < m_nNumSegments; ++s)
        for (unsigned i = 0; i < m_nNumChSets; ++i)
            if (!m_pChSetDecoders[i]->UnpackSegment(s, 0, m_pnLLFrame, nullptr, nullptr, nullptr, true))
                return false;
    return true;
}

void CDecLossLessEngine::StorePrevDecHistoryFreqBand() {
    std::memcpy(m_nSavedHistBand1, m_nDeciHistBand1, sizeof(m_nDeciHistBand1));
    std::memcpy(m_nSavedHistBand3, m_nDeciHistBand3, sizeof(m_nDeciHistBand3));
    std::memcpy(m_nSavedHistChMask, m_nHistChMask, sizeof(m_nHistChMask));
}

void CDecLossLessEngine::RecallPrevDecHistoryFreqBand() {
    std::memcpy(m_nDeciHistBand1, m_nSavedHistBand1, sizeof(m_nDeciHistBand1));
    std::memcpy(m_nDeciHistBand3, m_nSavedHistBand3, sizeof(m_nDeciHistBand3));
    std::memcpy(m_nHistChMask, m_nSavedHistChMask, sizeof(m_nHistChMask));
}

// Hands out the engine's own row, not a copy, so writes through it change the history.
bool CDecLossLessEngine::GetDecHistoryFreqBand1(int ch, int*& history) {
    if (ch < 0 || unsigned(ch) >= kChannelsPerBand) return false;
    history = m_nDeciHistBand1[ch];
    return true;
}

bool CDecLossLessEngine::GetDecHistoryFreqBand3(int ch, int*& history) {
    if (ch < 0 || unsigned(ch) >= kChannelsPerBand) return false;
    history = m_nDeciHistBand3[ch];
    return true;
}

bool CDecLossLessEngine::DecodeFrame(unsigned band, const int* words, int** msb, unsigned** lsb) {
    if (band >= kBands || msb == nullptr || lsb == nullptr) return false;
    StorePrevDecHistoryFreqBand();
    // Only band 0 parses the headers. Other bands use what it left, so it must be decoded first
    // for every frame.
    if (band == 0) {
        unsigned pos = 0;
        if (!UnpackLLHeader(words, pos, false)) return false;
    } else if (band >= m_nNumFreqBands) {
        return false;
    }
    // The first frame of an embedded down-mix decodes like any other: its sets are whole.
    if (m_nNumChSetsDecoded == 0) return true;
    const bool ok = ForEachSetInBand(band, [&](CKTLLLChSetDecoder& set, unsigned k, unsigned n) {
        int* history[CKTLLLChSetDecoder::kMaxChannels];
        for (unsigned c = 0; c < n; ++c) {
            if (band == 1) {
                history[c] = m_nDeciHistBand1[k + c];
                unsigned mask = 0;
                // A channel without a mask is recorded as 0, so no mask from an earlier frame
                // lingers.
                m_nHistChMask[k + c] = set.GetChMaskForCh(int(c), mask) ? mask : 0;
            } else {
                history[c] = m_nDeciHistBand3[k + c];
            }
        }
        // All segments of a set are unpacked before the set decodes the band as a whole.
        for (unsigned s = 0; s < m_nNumSegments; ++s)
            if (!set.UnpackSegment(s, band, words, msb + k, lsb + k, history, false)) return false;
        return set.DecodeFrame(band, msb + k, lsb + k);
    });
    // Puts back the history and channel masks only; samples already written to the stores stay.
    if (!ok) RecallPrevDecHistoryFreqBand();
    return ok;
}

bool CDecLossLessEngine::DecodeFrame(const int* words) {
    if (m_pChSetDecoders.empty() || !m_pChSetDecoders[0]->m_bInitialised || !m_bInitialised) return false;
    m_bFullBandSamples = false;
    ResetChannelTables(0);
    // Parsing may reallocate the stores during this call. That works because the table row itself
    // is passed, so the callee sees the updated pointers; copies of them would dangle.
    if (!DecodeFrame(0, words, m_pnMsbCh[0], m_pnLsbCh[0])) {
        llreport::Say("DecodeFrame for band 0 failed\n");
        return false;
    }
    if (m_bDecode96kOnly) return true;
    // The band count comes from the headers parsed with band 0, so it is current only from here
    // on.
    for (unsigned b = 1; b < m_nNumFreqBands; ++b) {
        ResetChannelTables(b);
        if (!DecodeFrame(b, words, m_pnMsbCh[b], m_pnLsbCh[b])) {
            llreport::Say("DecodeFrame for band %d failed\n", int(b));
            return false;
        }
    }
    return true;
}

bool CDecLossLessEngine::DecodeFrame() {
    if (m_pnLLFrame == nullptr) return false;
    return DecodeFrame(m_pnLLFrame);
}

// Having nothing to join counts as success. Each set gets the tables shifted to its first channel,
// and the channel count argument is ignored.
bool CDecLossLessEngine::AssembleMsbLsbParts(int** msb, unsigned** lsb, int, unsigned band) {
    if (!m_bScalableLSBs || (m_bDecode96kOnly && band != 0) || m_nNumChSets == 0) return true;
    return ForEachSetInBand(band, [&](CKTLLLChSetDecoder& set, unsigned k, unsigned n) {
        return set.AssembleMsbLsbParts(msb + k, lsb + k, n, m_nFixedLSBWidth, band);
    });
}

// Pairs the caller's upper parts with the engine's own low parts for that band.
bool CDecLossLessEngine::AssembleMsbLsbParts(int** msb, int n, unsigned band) {
    if (band >= kBands) return false;
    return AssembleMsbLsbParts(msb, m_pnLsbCh[band], n, band);
}

// With only the 96 kHz band decoded, the higher bands hold nothing from this frame and are
// skipped.
bool CDecLossLessEngine::AssembleMsbLsbParts(unsigned firstBand, int n) {
    for (unsigned b = firstBand; b < m_nNumFreqBands; ++b) {
        if (m_bDecode96kOnly && b != 0) continue;
        if (!AssembleMsbLsbParts(m_pnMsbCh[b], m_pnLsbCh[b], n, b)) return false;
    }
    return true;
}
