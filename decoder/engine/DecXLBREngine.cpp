/*
 * Decodes the LBR component of an asset through the LBRDEC library and puts the result, as
 * 24-bit-scaled samples, into the lossy engine's decoded buffers. SetFrameBytes hands over a
 * frame, then DecodeFrame parses its header, builds or keeps the library instance, decodes, copies
 * and labels the channels, and applies any down-mix in the PCM domain. With 512-sample sub-frame
 * decoding, one handed-over frame is delivered over several DecodeFrame calls, counted by the
 * pending samples. Stream parameters stay in members between frames because a short header carries
 * none, and the channel maps and down-mix matrix are shared through the owning engine.
 */
#include "decoder/engine/internal/DecXLBREngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/CoreDownMix.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"
#include "decoder/engine/DecEngine.h"
#include "lbr/LbrStreamHeader.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmHdr.h"

// The LBR down-mix takes its default coefficients from the core's table, so
// CoreDmixTableBlockStart can supply the offsets into it.
const int32_t* const nLBRDmixCoeffTable = kCoreDefaultDmixTable;

// Indexed directly by the rate byte of the stream header, so the order is part of the format:
// index 6 is 44100 Hz and index 12 is 48000 Hz.
const uint32_t CDecXLBREngine::ulPossSampleRates[16] = {8000,  16000, 32000,  64000,  128000, 22050,
                                                        44100, 88200, 176400, 352800, 12000,  24000,
                                                        48000, 96000, 192000, 384000};

namespace {

// Special decode mode of the options: mono from the embedded stereo pair.
constexpr unsigned kSpecialMonoFromPair = 4096;
// Channels each speaker-activity bit 0-14 stands for.
constexpr unsigned kSpkrActChannels[15] = {1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1, 2, 1};
// Channels of the asset by its speaker-activity mask (bit 15 is not counted).
unsigned ChannelsOfSpkrActMask(unsigned mask) {
    // Bits that name a speaker pair count twice: mask 0x000F gives 1 + 2 + 2 + 1 = 6 channels.
    unsigned n = 0;
    for (unsigned b = 0; b < 15; ++b)
        if (mask & (1u << b)) n += kSpkrActChannels[b];
    return n;
}

const char* InitStatusText(int16_t s) {
    switch (s) {
    case -1:
        return "Invalid bit rate";
    case -2:
        return "Invalid number of channels";
    case -3:
        return "Invalid sample rate";
    case -4:
        return "Incompatible bitstream version";
    case -5:
        return "Invalid data length";
    case -6:
        return "Out of memory";
    case -7:
        return "Invalid samples per frame";
    default:
        return "Unknown";
    }
}

} // namespace

CDecXLBREngine::CDecXLBREngine() = default;

CDecXLBREngine::~CDecXLBREngine() {
    DeallocateLBR();
}

// Clears the stream state but leaves the library instance and its buffers alone; DeallocateLBR
// releases those. Resetting the pending count makes the next DecodeFrame start on a fresh frame
// even when decoding by sub-frames.
bool CDecXLBREngine::Init() {
    m_nVersion = m_nSpkrActMask = 0;
    m_nSampleRate = m_nBitsPerSample = m_nBitRate = m_nFrameBitRate = m_nOptions = m_nDecOptions = 0;
    m_nNumCh = m_nTotalNumCh = 0;
    m_bStereoDwnMix = false;
    m_nSamplesPerFrame = m_nSamplesPerSubFrame = m_nSubFramesPerBlock = m_nBlockSamples = 0;
    m_nNumSubFrames = 0;
    m_nChMask = m_nLBRChMask = 0;
    m_Prev = Prev{};
    m_bFirstHdrSeen = false;
    m_nFrameCount = 0;
    m_nPendingSamples = 0;
    return true;
}

// Init runs first, then the two options are read. A missing configuration or a rate that is not
// positive gives 0, which InitLBRDecoder takes as no rate change.
bool CDecXLBREngine::KTLDecodeInit(const CKTLDecConfig* config) {
    Init();
    m_nUpSampleRate = config != nullptr && config->nUpSampleRate > 0 ? uint32_t(config->nUpSampleRate) : 0;
    m_bMonoFromPair = config != nullptr && config->GetSpecialDecodeMode(kSpecialMonoFromPair);
    return true;
}

// Only the pointers are kept, so the asset and the bytes must stay valid until the frame has been
// decoded; with sub-frames that means until its last block. Null bytes force the size to 0, and
// the read position restarts at the header.
void CDecXLBREngine::SetFrameBytes(const CKTLAssetHeader* asset, const uint8_t* bytes, uint32_t size) {
    m_pAsset = asset;
    m_pRaw = bytes;
    m_nRawBytes = bytes != nullptr ? size : 0;
    m_nRawReadPos = 0;
}

// Dropping the pending samples abandons a frame delivered only in part. The stream parameters and
// the first header survive, so a frame with a short header can still follow.
bool CDecXLBREngine::flush() {
    m_nPendingSamples = 0;
    DeallocateLBR();
    return true;
}

// Also the clean-up path of each failed step of InitLBRDecoder once an instance exists, so the
// next frame builds everything anew. The output descriptors are reset along with the vectors
// because they point into them.
void CDecXLBREngine::DeallocateLBR() {
    if (m_pLBRDec != nullptr) LBRDEC_Free(&m_pLBRDec);
    m_pLBRDec = nullptr;
    m_FrameBuf.clear();
    m_FrameBuf.shrink_to_fit();
    for (int ch = 0; ch < kLbrDecMaxChannels; ++ch) {
        m_OutPCM[ch].clear();
        m_OutPCM[ch].shrink_to_fit();
        m_OutCh[ch] = LbrDecBuffer{};
    }
}

// Samples per channel that one DecodeFrame call delivers: a block when decoding by sub-frames,
// otherwise the whole frame.
uint32_t CDecXLBREngine::GetNumSamples() const {
    const CKTLDecEngine* e = m_pDecEngine;
    const bool subFrames = e != nullptr && e->m_pLossyEngine->GetDecodeMode(DECMODE_512_SUBFRAME);
    return subFrames ? m_nBlockSamples : m_nSamplesPerFrame;
}

// Channels are numbered by the set bits of the LBR mask, lowest first. With mask 0x0B, channel 2
// is the third set bit, 0x08. A channel past the last set bit yields false and leaves mask as it
// was.
bool CDecXLBREngine::GetLBRChMaskForCh(int ch, unsigned& mask) const {
    if (ch < 0 || unsigned(ch) >= m_nTotalNumCh) return false;
    int seen = 0;
    for (unsigned b = 0; b < 32; ++b) {
        if ((m_nLBRChMask & (1u << b)) == 0) continue;
        if (seen++ == ch) {
            mask = 1u << b;
            return true;
        }
    }
    return false;
}

// The inverse of GetLBRChMaskForCh: the index is the number of mask bits below the wanted one.
// With mask 0x0B and bit 0x08, the bits below are 0x03, so the index is 2. For a channel that the
// stream lacks, index becomes the channel count, and for one without an LBR bit it is 0; both
// return false, so callers must test the result before using the index.
bool CDecXLBREngine::GetLBRChannelIndex(unsigned chMask, unsigned& index) const {
    index = 0;
    unsigned bit = 0;
    if (!KTLGetLBRChMaskFromChMask(chMask, bit) || bit == 0) return false;
    index = unsigned(std::popcount(m_nLBRChMask & (bit - 1)));
    if ((m_nLBRChMask & bit) != 0) return true;
    index = unsigned(std::popcount(m_nLBRChMask));
    return false;
}

// Both the LFE option from the header and the LFE bit of the channel mask are needed for the LFE
// to count.
bool CDecXLBREngine::GetLFEChannelIndex(unsigned& index) const {
    if ((m_nOptions & kLbrDecOptLfe) == 0) return false;
    return GetLBRChannelIndex(KTL_CH_LFE1, index);
}

// True only when the side pair stands in for the normal surrounds; a stream with Ls or Rs uses
// those. DeriveAMODE and the buffer mapping both rely on this choice.
bool CDecXLBREngine::HasAltSrrd() const {
    if (m_nChMask & (KTL_CH_LS | KTL_CH_RS)) return false;
    return (m_nChMask & (KTL_CH_LSS | KTL_CH_RSS)) != 0;
}

// Derives the arrangement from the number of front channels F and surrounds S present. C, L, R
// with Ls, Rs gives 5 + 2 * 2 = 9; L, R with a single Cs gives 2 * 1 + 4 = 6; L, R alone gives 2.
// Without any of these channels there is no arrangement and the result is false.
bool CDecXLBREngine::DeriveAMODE(unsigned& amode) const {
    unsigned idx = 0;
    int F = 0, S = 0;
    for (unsigned m : {KTL_CH_C, KTL_CH_L, KTL_CH_R})
        F += GetLBRChannelIndex(m, idx) ? 1 : 0;
    for (unsigned m : {KTL_CH_LS, KTL_CH_RS, KTL_CH_CS})
        S += GetLBRChannelIndex(m, idx) ? 1 : 0;
    if (S == 0 && HasAltSrrd())
        for (unsigned m : {KTL_CH_LSS, KTL_CH_RSS})
            S += GetLBRChannelIndex(m, idx) ? 1 : 0;
    switch (F) {
    case 0:
        if (S == 0) return false;
        amode = unsigned(2 * S + 4);
        break;
    case 1:
        amode = unsigned(2 * S);
        break;
    case 2:
        amode = S == 0 ? 2u : unsigned(2 * S + 4);
        break;
    default:
        amode = unsigned(5 + 2 * S);
        break;
    }
    // An asset that is not mapped to speakers and has representation type 2 carries Lt/Rt, which
    // is arrangement 4 whatever the channel count gave.
    if (m_pAsset != nullptr && !m_pAsset->bOne2OneMapChannels2Speakers && m_pAsset->nuRepresentationType == 2)
        amode = 4;
    return true;
}

// Parses the header at the start of a frame and reports in pos how many bytes it used. The
// reference parameters are written only for a full header; a short one leaves them untouched, so
// the caller must pass in the values of the stream so far. The raw bytes are also kept in m_Hdr,
// where CheckStreamHeader reads them and InitLBRDecoder looks up the header type.
int CDecXLBREngine::ReadLBRHeader(const uint8_t* data, unsigned long len, uint16_t& version,
                                  uint16_t& spkrMask, unsigned long& rate, unsigned long& bitRate,
                                  unsigned long& frameBitRate, unsigned long& options, unsigned long& pos) {
    pos = 0;
    std::memset(m_Hdr, 0, sizeof m_Hdr);
    if (data == nullptr || len <= 3) return kHdrShort;
    std::memcpy(m_Hdr, data, 4);
    pos = 4;
    if (data[0] != 0x0A || data[1] != 0x80 || data[2] != 0x19 || data[3] != 0x21) return kHdrBadSync;
    if (len == 4) return kHdrShort;
    m_Hdr[4] = data[4];
    pos = 5;
    // These header types end after five bytes and carry no parameters, so success here means that
    // the earlier ones still apply.
    if (data[4] == 0 || data[4] == kLbrHeaderTypeShort) return kHdrOk;
    if (data[4] != kLbrHeaderTypeFull || len < kLbrFullHeaderBytes) return kHdrShort;
    std::memcpy(m_Hdr, data, kLbrFullHeaderBytes);
    pos = kLbrFullHeaderBytes;
    // The rate byte is tested before it indexes the 16-entry table below.
    if (data[5] > 15) {
        rate = 256000;
        return kHdrBadRate;
    }
    // The field list is the one the encoder packs with.
    LbrStreamHeader h;
    if (lbr_UnpackStreamHeader(data, kLbrFullHeaderBytes, h) != kLbrFullHeaderBytes) return kHdrShort;
    rate = ulPossSampleRates[data[5]];
    spkrMask = uint16_t(h.speakerMask);
    version = uint16_t(h.version);
    bitRate = h.bitRateA;
    frameBitRate = h.bitRateB;
    // The six defined flag bits move up to bits 8 to 13, where the library's options expect them:
    // a rate-reduction flag of 0x10 becomes option 0x1000.
    options = (h.flags & 0x3Fu) << 8;
    return kHdrOk;
}

// Stream-verify check of a full header. The first one seen is kept and tested against the asset
// and for agreement among its own fields; each later one only has to repeat the first. The first
// mismatch is printed and gives false, which fails the frame.
bool CDecXLBREngine::CheckStreamHeader() {
    LbrStreamHeader h;
    if (lbr_UnpackStreamHeader(m_Hdr, kLbrFullHeaderBytes, h) != kLbrFullHeaderBytes) return true;
    const auto fail = [this](const char* field, const char* against) {
        decreport::Say("\nLBR stream header of frame %u: the %s does not match %s.\n", m_nFrameCount, field,
                       against);
        return false;
    };
    if (m_bFirstHdrSeen) {
        LbrStreamHeader first;
        lbr_UnpackStreamHeader(m_FirstHdr, kLbrFullHeaderBytes, first);
        const char* const firstFrame = "the first frame's";
        if (h.rateIndex != first.rateIndex) return fail("sample rate", firstFrame);
        if (h.speakerMask != first.speakerMask) return fail("speaker-activity mask", firstFrame);
        if (h.version != first.version) return fail("version", firstFrame);
        if (h.flags != first.flags) return fail("flags", firstFrame);
        if (h.bitRateA != first.bitRateA) return fail("bit rate", firstFrame);
        if (h.bitRateB != first.bitRateB) return fail("frame bit rate", firstFrame);
        return true;
    }
    std::memcpy(m_FirstHdr, m_Hdr, sizeof m_FirstHdr);
    m_bFirstHdrSeen = true;
    const char* const asset = "the stream's asset";
    // A maximum rate of 0 in the asset header means that there is nothing to compare with.
    if (m_pAsset != nullptr && m_pAsset->nuMaxSampleRate != 0 &&
        ulPossSampleRates[h.rateIndex & 15] != m_pAsset->nuMaxSampleRate)
        return fail("sample rate", asset);
    // Bits 0-14 name speakers; a stream of no speaker has nothing to decode.
    if ((h.speakerMask & 0x7FFFu) == 0) return fail("speaker-activity mask", "any speaker");
    if (m_pAsset != nullptr && m_pAsset->bSpkrMaskEnabled && m_pAsset->nuSpkrActivityMask != h.speakerMask)
        return fail("speaker-activity mask", asset);
    // Flags: bits 6 and 7 unused; the LFE flag goes with the mask's LFE speaker (bit 3); the
    // rate reduction is one the decoder runs; the sample width is the asset's.
    if ((h.flags & 0xC0u) != 0) return fail("flags", "the defined flag bits");
    if (((h.flags & kLbrFlagLfePresent) != 0) != ((h.speakerMask & 0x8u) != 0))
        return fail("flags", "the speaker-activity mask's LFE");
    // An embedded stereo pair comes beside three or more channels.
    if ((h.flags & kLbrFlagEmbeddedStereo) != 0 && ChannelsOfSpkrActMask(h.speakerMask) < 3)
        return fail("flags", "the speaker-activity mask's channel count");
    const uint32_t reduction = h.flags & kLbrFlagRateReductionMask;
    // Codes 0 and input rate: ratio 1; half, quarter (0x10) and eighth (0x18): up-sampling by 2, 4, 8.
    if (reduction != 0 && reduction != kLbrFlagRateInput && reduction != kLbrFlagRateHalf &&
        reduction != 0x10u && reduction != 0x18u)
        return fail("flags", "a rate reduction the decoder runs");
    // The width is compared only when the asset states 16 or 24 bits, since the flag can tell only
    // these two apart.
    if (m_pAsset != nullptr && (m_pAsset->nuBitResolution == 16 || m_pAsset->nuBitResolution == 24) &&
        ((h.flags & kLbrFlag24BitInput) != 0) != (m_pAsset->nuBitResolution == 24))
        return fail("flags", "the asset's sample width");
    return true;
}

// Sets the source side of the down-mix: arrangement and LFE. For the embedded pair that is plain
// stereo without LFE. Users of m_nCoreLFE test only whether it is above 0.
void CDecXLBREngine::SetLBRCoreParams(bool stereoOnly) {
    unsigned lfe = 0;
    m_nCoreLFE = 0;
    if (stereoOnly) {
        m_nCoreAMODE = 2;
    } else {
        unsigned amode = 0;
        m_nCoreAMODE = DeriveAMODE(amode) ? int(amode) : 0;
        if (GetLFEChannelIndex(lfe)) m_nCoreLFE = 2;
    }
}

// Fills the engine's map from arrangement order (C, L, R, surrounds) to decoded buffers, as the
// down-mix matrix numbers its columns in that order. The LFE has its own index, -1 when absent.
// Without a speaker mapping the map is the identity.
void CDecXLBREngine::MapCoreChBufferToLBRChBuffer() {
    CKTLDecEngine& e = *m_pDecEngine;
    std::fill(e.nLBRChMap, e.nLBRChMap + 8, -1);
    e.nLBRLFEChIndex = -1;
    if (m_pAsset == nullptr || !m_pAsset->bOne2OneMapChannels2Speakers) {
        for (int i = 0; i < 8; ++i)
            e.nLBRChMap[i] = i;
        return;
    }
    unsigned idx = 0;
    int highest = -1, k = 0;
    if (GetLFEChannelIndex(idx)) e.nLBRLFEChIndex = highest = int(idx);
    const bool alt = HasAltSrrd();
    for (unsigned m : {KTL_CH_C, KTL_CH_L, KTL_CH_R, alt ? KTL_CH_LSS : KTL_CH_LS,
                       alt ? KTL_CH_RSS : KTL_CH_RS, KTL_CH_CS})
        if (GetLBRChannelIndex(m, idx) && idx < unsigned(CDecLossyEngine::kNumDecBuffers)) {
            e.nLBRChMap[k++] = int(idx);
            highest = std::max(highest, int(idx));
        }
    // Entries left over get the buffers behind the highest one in use, so no buffer is named
    // twice. With five channels and the LFE in buffers 0 to 5, entries 5, 6 and 7 become 6, 7 and
    // 8.
    for (int b = highest + 1; k < 8 && b < CDecLossyEngine::kNumDecBuffers; ++b)
        e.nLBRChMap[k++] = b;
}

// Switches to the embedded stereo pair: two output channels, in buffers 0 and 1. m_nNumCh keeps
// the stream's own count, which the library is still told.
void CDecXLBREngine::SetupStereoOnly() {
    m_bStereoDwnMix = true;
    m_nTotalNumCh = 2;
    SetLBRCoreParams(true);
    for (int i = 0; i < 8; ++i)
        m_pDecEngine->nLBRChMap[i] = i;
}

// Decides how a requested down-mix is made. Stereo from a stream with an embedded pair needs no
// matrix, as the library decodes just that pair; other targets get coefficients from
// InitLLDwnMixCoeffs. It runs after the mapping and SetLBRCoreParams, whose results it uses or
// replaces. False means that the coefficients could not be set up.
bool CDecXLBREngine::ManageNumChannelsDecoded() {
    m_bStereoDwnMix = false;
    CKTLDecEngine& e = *m_pDecEngine;
    const bool requested = e.m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_DOWNMIX_REQUESTED);
    if (m_pAsset == nullptr || !m_pAsset->bOne2OneMapChannels2Speakers || !requested) return true;
    const bool pair = (m_nOptions & kLbrDecOptEmbeddedPair) != 0;
    if (pair && m_nNumCh > 2 && e.nDwnMixAMODE == 2) {
        SetupStereoOnly();
        return true;
    }
    if (m_bMonoFromPair && pair && m_nNumCh > 1 && e.nDwnMixAMODE == 0) SetupStereoOnly();
    e.InitDwnMixLevel();
    return InitLLDwnMixCoeffs(m_nCoreAMODE, m_nCoreLFE);
}

// Returns 1 when the library instance must be built again, 0 when it can go on. m_Prev holds the
// parameters of the last successful setup. A changed speaker mask with the same channel count does
// not count, because the masks and maps are worked out anew for each frame.
int CDecXLBREngine::ReInitLBRDecoder() const {
    if (m_pLBRDec == nullptr) return 1;
    const bool same = m_nVersion == m_Prev.nVersion && m_nSampleRate == m_Prev.nSampleRate &&
                      m_nBitsPerSample == m_Prev.nBitsPerSample && m_nBitRate == m_Prev.nBitRate &&
                      m_nOptions == m_Prev.nOptions && m_nNumCh == m_Prev.nNumCh &&
                      m_nUpSampleRate == m_Prev.nUpSampleRate && m_bStereoDwnMix == m_Prev.bStereoDwnMix;
    return same ? 0 : 1;
}

// Runs once per coded frame, before any audio is read. It updates the parameters, masks, maps and
// down-mix in any case, but touches the library instance only when ReInitLBRDecoder asks for it,
// because replacing the instance would lose the decoding state carried from frame to frame.
bool CDecXLBREngine::InitLBRDecoder() {
    CKTLDecEngine& e = *m_pDecEngine;
    CDecLossyEngine& lossy = *e.m_pLossyEngine;
    // Seeded from the members so that a short header, which writes none of these, leaves the
    // stream's values in force.
    unsigned long rate = m_nSampleRate, bitRate = m_nBitRate, frameBitRate = m_nFrameBitRate,
                  options = m_nOptions, pos = 0;
    if (ReadLBRHeader(m_pRaw, m_nRawBytes, m_nVersion, m_nSpkrActMask, rate, bitRate, frameBitRate, options,
                      pos) != 0)
        return false;
    // Only a full header has fields to check; m_Hdr is zero beyond the type byte for a short one.
    if (m_pDecEngine->bStreamVerify && m_Hdr[4] == kLbrHeaderTypeFull && !CheckStreamHeader()) return false;
    m_nSampleRate = uint32_t(rate);
    m_nBitRate = uint32_t(bitRate);
    m_nFrameBitRate = uint32_t(frameBitRate);
    m_nOptions = uint32_t(options);
    m_nRawReadPos = uint32_t(pos);

    // The asset's own channel count is preferred when the substream carries its static fields;
    // otherwise the speaker mask is counted.
    const CKTLSubStrmHdr* ss = m_pAsset != nullptr ? m_pAsset->pOwner : nullptr;
    if (ss != nullptr && ss->bStaticFieldsPresent && m_pAsset->nuTotalNumChs > 0)
        m_nNumCh = m_pAsset->nuTotalNumChs;
    else
        m_nNumCh = ChannelsOfSpkrActMask(m_nSpkrActMask);
    m_nTotalNumCh = m_nNumCh;
    unsigned lbrMask = 0, chMask = 0;
    KTLConvertSpkrActChMaskToLBRChMask(m_nSpkrActMask, lbrMask);
    KTLConvertLBRChMaskToChMask(lbrMask, chMask);
    m_nLBRChMask = lbrMask;
    m_nChMask = chMask;
    m_nBitsPerSample = (m_nOptions & kLbrDecOpt24Bit) ? 24 : 16;
    // Non-interleaved output lets the library write each channel to its own buffer in m_OutCh.
    m_nDecOptions = m_nOptions | kLbrDecOptNonInterleaved;

    MapCoreChBufferToLBRChBuffer();
    SetLBRCoreParams(false);
    // A down-mix the decoder cannot make fails the frame (its text is printed).
    if (!ManageNumChannelsDecoded()) return false;
    if (m_bStereoDwnMix) m_nDecOptions |= kLbrDecOptStereoOnly;

    // This comes after ManageNumChannelsDecoded because switching to or from the embedded pair
    // also changes the output layout and so requires a new instance.
    if (m_pLBRDec != nullptr) {
        if (ReInitLBRDecoder() == 0) return true;
        DeallocateLBR();
    }
    m_Params = LbrDecParams{};
    m_Params.nVersion = m_nVersion;
    m_Params.nChannels = uint16_t(m_nNumCh);
    m_Params.nSampleRate = m_nSampleRate;
    m_Params.nBitRate = m_nBitRate;
    m_Params.nFrameBitRate = m_nFrameBitRate;
    m_Params.nOptions = m_nDecOptions;
    int16_t s = LBRDEC_Allocate(&m_pLBRDec);
    if (s != 0 || m_pLBRDec == nullptr) {
        decreport::Say("\nError allocating the decoder instance %d.\n", int(s));
        m_pLBRDec = nullptr;
        return false;
    }
    // The rate is changed in the parameters before LBRDEC_Initialize reads them; afterwards the
    // instance would already be set up for the old rate.
    if (m_nUpSampleRate != 0) {
        decreport::Say("Changing sample rate to %lu Hz...\n", (unsigned long)m_nUpSampleRate);
        s = LBRDEC_ChangeSampleRate(&m_Params, m_nUpSampleRate);
        if (s != 0) {
            decreport::Say("\nError %d: Invalid sample rate\n", int(s));
            DeallocateLBR();
            return false;
        }
        decreport::Say("Original sample rate is changed to %lu Hz \n", (unsigned long)m_Params.nSampleRate);
    }
    // nChannels goes in as the stream's count and must come back equal to the expected output
    // count: for the embedded pair of a six-channel stream, 6 goes in and 2 has to come out. The
    // zero test also protects the divisions by m_nTotalNumCh further down.
    s = LBRDEC_Initialize(m_pLBRDec, &m_Params);
    // The library writes at most this many channels; more would not fit the output buffers.
    if (s == 0 && (m_nTotalNumCh == 0 || m_nTotalNumCh > unsigned(kLbrDecMaxChannels) ||
                   m_Params.nChannels != m_nTotalNumCh))
        s = kLbrDecBadChannels;
    if (s != 0) {
        decreport::Say("\nError %d initializing LBR decoder: %s\n", int(s), InitStatusText(s));
        DeallocateLBR();
        return false;
    }
    m_FrameBuf.assign(m_Params.nMaxFrameBytes, 0);
    // The library reports the frame size over all channels. Six 24-bit channels in 73728 bytes
    // give 12288 bytes per channel, and 73728 / (6 * 24 / 8) = 4096 samples.
    const uint32_t perCh = m_Params.nOutFrameBytes / m_nTotalNumCh;
    for (unsigned ch = 0; ch < m_nTotalNumCh; ++ch) {
        m_OutPCM[ch].assign(perCh, 0);
        m_OutCh[ch] = LbrDecBuffer{perCh, m_OutPCM[ch].data()};
    }
    m_nSamplesPerFrame = m_Params.nOutFrameBytes / (m_nTotalNumCh * m_nBitsPerSample / 8);
    m_nSamplesPerSubFrame = m_nSamplesPerFrame / 16;
    m_nNumSubFrames = 16;
    // Block length grows with the output rate: 512 samples up to 48000 Hz, 1024 up to 96000 Hz,
    // 2048 above. A 4096-sample frame has sub-frames of 256 samples, so a block at 48000 Hz takes
    // two of them and one at 96000 Hz four.
    const uint32_t out = GetSampleRate();
    m_nBlockSamples = out > 96000 ? 2048 : out >= 48001 ? 1024 : 512;
    m_nSubFramesPerBlock = m_nSamplesPerSubFrame != 0 ? m_nBlockSamples / m_nSamplesPerSubFrame : 0;
    if (m_nSamplesPerFrame == 0 || int(m_nSamplesPerFrame) > CBufferAudioCh::kBlockSamples * 4 ||
        !lossy.CreateSaveDecodedAudioBuffer(int(m_nSamplesPerFrame))) {
        decreport::Say("Unable to allocate the output frame buffer.\n");
        DeallocateLBR();
        return false;
    }
    // Recorded only after the whole setup has succeeded, so m_Prev always describes an instance
    // that was completed.
    m_Prev = Prev{m_nVersion,      m_nSpkrActMask, m_nSampleRate, m_nBitsPerSample, m_nBitRate,
                  m_nFrameBitRate, m_nOptions,     m_nNumCh,      m_nUpSampleRate,  m_bStereoDwnMix};
    return true;
}

// A checksum failure is reported but the decoded output is still used, unless the decode mode asks
// for errors to be fatal. Any other non-zero status fails the frame.
bool CDecXLBREngine::DecodeStatus(int16_t status) {
    if (status == 0) return true;
    if (status == kLbrDecChecksumFailed) {
        decreport::Say("\nChecksum failure at frame %d.\n", int(m_nFrameCount));
        return !m_pDecEngine->m_pLossyEngine->GetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS);
    }
    decreport::Say("\nError %d decoding frame #%d.\n", int(status), int(m_nFrameCount));
    return false;
}

// Delivers one frame or, by sub-frames, the next block. With samples still pending, the header and
// payload steps are skipped and decoding continues from m_FrameBuf. False covers missing input, a
// failed setup, a bad frame size, a decoding error and a refused down-mix.
bool CDecXLBREngine::DecodeFrame() {
    if (m_pRaw == nullptr || m_pDecEngine == nullptr) return false;
    CDecLossyEngine& lossy = *m_pDecEngine->m_pLossyEngine;
    const bool subFrames = lossy.GetDecodeMode(DECMODE_512_SUBFRAME);
    if (!subFrames || m_nPendingSamples == 0) {
        ++m_nFrameCount;
        if (!InitLBRDecoder()) return false;
        m_nPendingSamples = m_nSamplesPerFrame;
        const uint32_t left = m_nRawBytes - m_nRawReadPos;
        // Four bytes must be present before the subtraction of 4 below, which would otherwise wrap
        // around in unsigned arithmetic.
        if (left < 4 || m_FrameBuf.size() < 4) return false;
        std::memcpy(m_FrameBuf.data(), m_pRaw + m_nRawReadPos, 4);
        m_nRawReadPos += 4;
        // The size is coded at the start of the payload, so the first four bytes are read alone.
        // The library replaces count with the full frame size, which includes those four.
        LbrDecBuffer head{4, m_FrameBuf.data()};
        if (LBRDEC_ReadActualFrameSize(m_pLBRDec, &head) != 0) return false;
        m_nFrameBytes = head.count;
        // The size comes from the stream, so it is held against both the frame buffer and the
        // bytes left before the copy. A size of 1000 needs 996 more bytes behind the four already
        // taken.
        if (m_nFrameBytes < 4 || m_nFrameBytes > m_FrameBuf.size() || m_nFrameBytes - 4 > left - 4)
            return false;
        std::memcpy(m_FrameBuf.data() + 4, m_pRaw + m_nRawReadPos, m_nFrameBytes - 4);
    }
    if (subFrames) return DecodeSubFrame();
    LbrDecBuffer frame{m_nFrameBytes, m_FrameBuf.data()};
    if (!DecodeStatus(LBRDEC_DecodeFrame(m_pLBRDec, &frame, m_OutCh, nullptr))) return false;
    m_nPendingSamples -= std::min(m_nPendingSamples, GetNumSamples());
    lossy.m_nDecodedSamples = GetNumSamples();
    BufferDecodedData(0);
    return ControlDownMix();
}

// Builds one output block from several library calls. Each call overwrites the start of m_OutPCM,
// so its samples must be copied to their place in the block before the next call. The down-mix
// waits until the block is complete, since it works on all of its samples.
bool CDecXLBREngine::DecodeSubFrame() {
    CDecLossyEngine& lossy = *m_pDecEngine->m_pLossyEngine;
    const uint32_t bytes = m_nBitsPerSample / 8;
    for (uint32_t i = 0; i < m_nSubFramesPerBlock; ++i) {
        // The library writes one sub-frame at the start of each channel's buffer.
        LbrDecBuffer out[kLbrDecMaxChannels];
        for (unsigned ch = 0; ch < m_nTotalNumCh; ++ch)
            out[ch] = {m_nSamplesPerSubFrame * bytes, m_OutCh[ch].bytes};
        LbrDecBuffer frame{m_nFrameBytes, m_FrameBuf.data()};
        if (!DecodeStatus(LBRDEC_DecodeSubFrame(m_pLBRDec, &frame, out, nullptr))) return false;
        m_nPendingSamples -= std::min(m_nPendingSamples, m_nSamplesPerSubFrame);
        lossy.m_nDecodedSamples = GetNumSamples();
        BufferDecodedData(i * m_nSamplesPerSubFrame);
    }
    return ControlDownMix();
}

// Moves the library's bytes into the decoded buffers at the given sample offset and sets their
// labels and format. Library channel ch goes to buffer ch; reordering is left to nLBRChMap. In
// sub-frame mode only one sub-frame is copied, while the buffer's sample count is already that of
// the full block.
void CDecXLBREngine::BufferDecodedData(unsigned offset) {
    CDecLossyEngine& lossy = *m_pDecEngine->m_pLossyEngine;
    const bool subFrames = lossy.GetDecodeMode(DECMODE_512_SUBFRAME);
    // A sub-frame call copies the one sub-frame the library wrote; a frame call the whole frame.
    const uint32_t n = subFrames ? m_nSamplesPerSubFrame : GetNumSamples();
    const uint32_t bytes = m_nBitsPerSample / 8;
    for (unsigned ch = 0; ch < m_nTotalNumCh && ch < unsigned(CDecLossyEngine::kNumDecBuffers); ++ch) {
        CBufferAudioCh& b = lossy.m_DecBuffer[ch];
        unsigned lbr = 0, chMask = 0;
        if (GetLBRChMaskForCh(int(ch), lbr)) KTLGetChMaskFromLBRChMask(lbr, chMask);
        if (m_bStereoDwnMix) chMask = ch == 0 ? KTL_CH_L : KTL_CH_R; // the embedded pair
        // How a channel is described depends on the asset: by speaker when mapped one to one, by
        // mix index for representation type 0, and as an Lt/Rt pair on the first two channels for
        // type 2.
        if (m_pAsset == nullptr || m_pAsset->bOne2OneMapChannels2Speakers) {
            b.SetChMaskEnabled();
            b.SetChMask(chMask);
        } else if (m_pAsset->nuRepresentationType == 0) {
            b.SetMixChIndex(ch);
        } else if (m_pAsset->nuRepresentationType == 2) {
            if (ch < 2) {
                b.SetChMaskEnabled();
                b.SetChMask(ch == 0 ? KTL_CH_L : KTL_CH_R);
                b.SetLtRtFlag(true);
            }
        } else {
            decreport::Say("RepType Not supported by this version of XLBR decoder\n");
        }
        const uint32_t total = subFrames ? GetNumSamples() : n;
        b.NoteWritten(std::max(b.nNumSamples, total));
        b.NoteWritten(uint64_t(offset) + n);
        b.nNumSamples = total;
        b.nBitWidth = int32_t(m_nBitsPerSample);
        b.nSampleRate = int32_t(GetSampleRate());
        if (b.pnSamples == nullptr || int64_t(offset) + n > int64_t(b.nMaxSamples) ||
            size_t(n) * bytes > m_OutPCM[ch].size())
            continue;
        const uint8_t* s = m_OutPCM[ch].data();
        int32_t* d = b.pnSamples + offset;
        // Both widths end on the 24-bit scale. Three little-endian bytes are placed in the upper
        // 24 bits and shifted back to extend the sign, so FF FF FF becomes -1. A 16-bit sample is
        // multiplied by 256, so FF FF becomes -256.
        if (bytes == 3)
            for (uint32_t i = 0; i < n; ++i, s += 3)
                d[i] = int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8;
        else
            for (uint32_t i = 0; i < n; ++i, s += 2)
                d[i] = int32_t(int16_t(uint16_t(s[0] | s[1] << 8))) * 256;
    }
    m_pDecEngine->nCurNumCh = int(m_nTotalNumCh);
    m_pDecEngine->nCurSampleRate = int(GetSampleRate());
}

// Mixes the decoded buffers in place with the matrix from InitLLDwnMixCoeffs. The recorded pre-mix
// mask is cleared first, so it stays 0 when nothing is mixed. The embedded pair passes through
// untouched, as it is already the library's stereo output.
bool CDecXLBREngine::ControlDownMix() {
    CKTLDecEngine& e = *m_pDecEngine;
    CDecLossyEngine& lossy = *e.m_pLossyEngine;
    lossy.m_nDecChMaskB4DMix = 0;
    e.nDecChMaskB4DMix = 0;
    const bool described =
        m_pAsset == nullptr || m_pAsset->bOne2OneMapChannels2Speakers || m_pAsset->nuRepresentationType == 1;
    if (!described || !e.bDwnMixActive || m_bStereoDwnMix) return true;
    const int k = CKTLDecEngine::ChannelsOfAMODE(m_nCoreAMODE);
    const int lfe = m_nCoreLFE > 0 ? 1 : 0;
    int* arrays[8] = {};
    const int n = int(lossy.m_nDecodedSamples);
    // The pointers follow the matrix's column order: the arrangement's channels through the map,
    // then the LFE. A channel without a usable buffer fails the frame before the mixer could
    // follow a null pointer.
    for (int i = 0; i < k + lfe; ++i) {
        const int b = i < k ? e.nLBRChMap[i] : e.nLBRLFEChIndex;
        if (b < 0 || b >= CDecLossyEngine::kNumDecBuffers || lossy.m_DecBuffer[b].pnSamples == nullptr) {
            decreport::Say("Down-mix of frame #%u: channel %d of arrangement %d is not decoded.\n",
                           m_nFrameCount, i, m_nCoreAMODE);
            return false;
        }
        lossy.m_DecBuffer[b].nBitWidth = 24;
        arrays[i] = lossy.m_DecBuffer[b].pnSamples;
    }
    // The mask has to be taken before LabelDownMixOutputs gives the buffers the labels of the
    // down-mix.
    lossy.DeriveDecChMaskB4DMix();
    e.nDecChMaskB4DMix = lossy.m_nDecChMaskB4DMix;
    if (n <= 0) return true;
    if (!e.LLDownMixinPCMDomain(m_nCoreAMODE, lfe, n, arrays)) {
        decreport::Say("Down-mix of frame #%u from arrangement %d to %d is refused.\n", m_nFrameCount,
                       m_nCoreAMODE, e.nDwnMixAMODE);
        return false;
    }
    e.LabelDownMixOutputs(k, lfe);
    return true;
}

// Builds the down-mix matrix for a source arrangement, with a row per output, a column per source
// channel and 32768 standing for 1.0. Coefficients come from the core table or the Lt/Rt rule and
// are then scaled by the level. Returns true with the down-mix switched off when none applies, and
// false, with a message from the checks here, when one is wanted but unsupported.
bool CDecXLBREngine::InitLLDwnMixCoeffs(int src, int lfe) {
    CKTLDecEngine& e = *m_pDecEngine;
    // The matrix of the frame before is saved before this one overwrites it.
    if (e.bLLDwnMixMtrxSetUp) e.StorePrevFrmLLDwnMixMtrx();
    e.rDwnMixLevel = 1.0f;
    const int dst = e.nDwnMixAMODE;
    const int nSrc = CKTLDecEngine::ChannelsOfAMODE(src);
    const int nDst = CKTLDecEngine::ChannelsOfAMODE(dst);
    // Down-mix switch.
    bool on = false;
    // A mix needs a target below 9 with no more channels than the source. Arrangements 2 to 4 can
    // only go to mono, and from 5 up any different target that fits is accepted: 9 to 2 mixes, 9
    // to 9 does not.
    if (dst >= 0 && dst < 9 && nSrc > 0 && nDst <= nSrc) {
        if (src == 1)
            on = e.nDualMonoSel <= 1 || dst == 0;
        else if (src >= 2 && src <= 4)
            on = dst == 0;
        else if (src >= 5)
            on = dst != src;
    }
    e.bDwnMixActive = on;
    if (on && lfe <= 0) e.bDwnMixLFEOutput = false;
    if (!on) {
        e.nDwnMixLevel = DmixQ15Level(e.rDwnMixLevel);
        // No matrix is written: the next frame that down-mixes starts from its own matrix, never
        // ramping from an unwritten or older one.
        e.bLLDwnMixMtrxSetUp = false;
        e.bPrevLLDwnMixMtrxValid = false;
        return true;
    }
    // The LFE takes a matrix column only when it is folded into the other outputs, not when it is
    // kept as an output of its own.
    const bool lfeIn = lfe > 0 && !e.bDwnMixLFEOutput;
    // Columns 0 to 6 are available for sources, because column 7 of row 0 holds the gain of a
    // separate LFE.
    if (nSrc + (lfeIn ? 1 : 0) > 7) {
        decreport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", src);
        return false;
    }
    for (auto& row : e.nLLDwnMixMtrx)
        std::fill(row, row + 8, 0);
    // LFE coefficient and the rows it feeds.
    int32_t L = 0;
    bool lfeRow[8] = {};
    if (lfeIn && !CKTLDecEngine::LFEDmixCoeff(e.rLFEMixGain, dst, L, lfeRow)) return false;
    if (!e.bLtRtDwnMix) {
        const int first = (src < 1 || src > 9) ? -1 : CoreDmixTableBlockStart(src, dst, e.nDualMonoSel);
        if (first < 0) {
            decreport::Say("ERROR: The downmixing is not supported for AMODE=%d\n", src);
            return false;
        }
        // The table block is stored row by row, nSrc entries each. Mixing five channels to two,
        // row 1, column 2 is entry first + 1 * 5 + 2 = first + 7.
        for (int r = 0; r < nDst; ++r) {
            for (int j = 0; j < nSrc; ++j)
                e.nLLDwnMixMtrx[r][j] = nLBRDmixCoeffTable[first + r * nSrc + j];
            if (lfeIn) e.nLLDwnMixMtrx[r][nSrc] = lfeRow[r] ? L : 0;
        }
    } else {
        if (src <= 4) {
            decreport::Say("Lt/Rt down-mix mode is not supported for this channel layout !\n");
            return false;
        }
        // Column of the left channel, 1 when a centre comes first. For arrangement 9 the rows
        // become 23193, 32768, 0, -23193, -23193 and 23193, 0, 32768, 23193, 23193: centre at
        // about 0.7078 in both, surrounds with opposite signs.
        const int left = (src == 6 || src == 8) ? 0 : 1;
        if (left == 1) e.nLLDwnMixMtrx[0][0] = e.nLLDwnMixMtrx[1][0] = 23193;
        e.nLLDwnMixMtrx[0][left] = 32768;
        e.nLLDwnMixMtrx[1][left + 1] = 32768;
        for (int j = left + 2; j < nSrc; ++j) {
            e.nLLDwnMixMtrx[0][j] = -23193;
            e.nLLDwnMixMtrx[1][j] = 23193;
        }
        if (lfeIn) e.nLLDwnMixMtrx[0][nSrc] = e.nLLDwnMixMtrx[1][nSrc] = L;
    }
    // Level: -6 dB with the LFE mixed in, else -3 dB, or the analog-domain level.
    if (e.bAnalogComp) e.bAnalogLevelApplied = false;
    e.rDwnMixLevel = L > 0 ? 0.5f : 0.7078f;
    e.nDwnMixLevel = DmixQ15Level(e.rDwnMixLevel);
    e.nDwnMixLimiterMode = 1;
    int level = 0;
    // The analog-domain level replaces the default just set; with the LFE mixed in it is lowered
    // by a further factor of 23193 / 32768.
    if (e.bAnalogComp && KTLDecGetDwnMixLevel4AnalogDomain(unsigned(src), unsigned(dst), level)) {
        if (L > 0) {
            e.rDwnMixLevel = 0.7078f;
            e.nDwnMixLevel = int32_t((int64_t(level) * 23193 + (1 << 14)) >> 15);
        } else {
            e.nDwnMixLevel = level;
        }
        e.bAnalogLevelApplied = true;
    }
    // The level is folded into the coefficients with rounding: 23193 at a level of 16384 gives
    // 11597.
    const int cols = nSrc + (lfeIn ? 1 : 0);
    for (int r = 0; r < nDst; ++r)
        for (int j = 0; j < cols; ++j)
            e.nLLDwnMixMtrx[r][j] =
                int32_t((int64_t(e.nLLDwnMixMtrx[r][j]) * e.nDwnMixLevel + (1 << 14)) >> 15);
    // Gain of a separate LFE output.
    const auto centreFirst = [](int a) { return (a == 5 || a == 7 || a == 9) ? 1 : 0; };
    // Computed after the scaling, so the level is already included. It is the mean of the
    // left-to-left and right-to-right gains, found by skipping a leading centre: from arrangement
    // 9 to 2 these are entries [0][1] and [1][2]. A mono target has one row, so its first
    // coefficient is used.
    if (dst == 0) {
        e.nLLDwnMixMtrx[0][7] = e.nLLDwnMixMtrx[0][0];
    } else {
        const int id = centreFirst(dst), is = centreFirst(src);
        e.nLLDwnMixMtrx[0][7] = int32_t(std::floor(
            (double(e.nLLDwnMixMtrx[id][is]) + double(e.nLLDwnMixMtrx[id + 1][is + 1])) * 0.5 + 0.5));
    }
    e.bLLDwnMixMtrxSetUp = true;
    return true;
}
