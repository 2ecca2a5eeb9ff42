// The low-bit-rate engine: set-up from the configuration, the input windows, the stereo
// down-mix table and the packaging of each coded frame.
#include "encoder/internal/KTLEncLBREngine.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/internal/Matrix.h"
#include "lbr/LBRENC_Instance.h"
#include "lbr/LBRENC_RateValidation.h"
#include "lbr/LbrFrame.h"
#include "streamformat/AssetHeader.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmConv.h"
#include "streamformat/SubStrmFrm.h"

namespace {

// Turns blocks of PCM samples into fixed-size low-bit-rate payloads, each holding a substream
// header, a stream header, the coded frame and zero padding. Set-up settles the payload size, the
// library's parameter record, the sample windows and the container header, and must succeed before
// frames are taken. For each frame the caller first slides the samples into the windows, then asks
// for the encode, which builds the headers, runs the library and assembles the output buffer.
// Header size, payload size and coded frame size are fixed against each other at set-up, and the
// per-frame code relies on that budget. Failures are returned as false with text in the log.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text is built in 512 bytes with the terminator, so a longer message is cut rather than
// overrun. Variable-length text such as the validation report is therefore passed to Log directly.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The library's set-up statuses in words.
std::string LibraryText(int code, unsigned channels, unsigned rate) {
    switch (code) {
    case -1:
        return "Invalid bitrate: must be at least 24000 bits/sec per channel";
    case -2:
        return Format("Invalid number of channels %u", channels);
    case -3:
        return Format("Invalid sample rate %lu: must be %d <= samplerate <= %d",
                      static_cast<unsigned long>(rate), 8000, 192000);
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

// A value outside the four cases gives an empty name, never null, so the caller can append it to a
// string.
const char* TargetName(int target) {
    switch (target) {
    case kLbrTargetHDDVD:
        return "HD-DVD";
    case kLbrTargetBluRay:
        return "Bluray";
    case kLbrTargetBroadcast:
        return "broadcast";
    case kLbrTargetInternal:
        return "internal";
    default:
        return "";
    }
}

constexpr unsigned kLFE1 = 0x20; // channel-mask bit of the LFE

} // namespace

// An allocation failure does not throw: the null instance is the sign of it, and Initialize
// refuses to go on when it finds one. Initialize also clears the stored log, so the message logged
// here then remains only with the configuration.
CKTLEncLBREngine::CKTLEncLBREngine(Config_type* config, CKTLEncTimeDProc* driver)
    : m_pConfig(config), m_pDriver(driver) {
    const int status = LBRENC_Allocate(&m_pEncoder);
    if (status != 0) {
        // Nulled so that the destructor does not free an instance that was never made.
        m_pEncoder = nullptr;
        Log(Format("\nError allocating the encoder instance %d.\n", status));
    }
}

CKTLEncLBREngine::~CKTLEncLBREngine() {
    if (m_pEncoder != nullptr) LBRENC_Free(&m_pEncoder);
}

// Passing the text through "%s" keeps a percent sign inside it from being read as a format.
void CKTLEncLBREngine::Log(const std::string& text) {
    if (m_pConfig != nullptr) m_pConfig->kINFO("%s", text.c_str());
    m_sInitializeLog += text;
}

void CKTLEncLBREngine::LogLibraryError(const char* format, int code, const char* text) {
    Log(Format(format, code, text));
}

// Media type 7 is split by the disc kind, with HD-DVD for every kind but 1 and 2; media type 3 is
// broadcast; other types keep the configured target. Initialize stores the result back in the
// configuration, and deriving it again from there gives the same answer.
int CKTLEncLBREngine::DeriveTarget() const {
    Config_type& cfg = *m_pConfig;
    if (cfg.m_nMediaType == 7)
        return cfg.Request().m_nDiscKind == 1   ? kLbrTargetBluRay
               : cfg.Request().m_nDiscKind == 2 ? kLbrTargetInternal
                                                : kLbrTargetHDDVD;
    if (cfg.m_nMediaType == 3) return kLbrTargetBroadcast;
    return cfg.m_nLBRTarget;
}

// Shared by set-up and by each frame, so that both measure a header with the same fields. The
// component size is left at 0 here, because it depends on the header size still to be measured;
// SetupLBRSSHeader puts in the real one.
void CKTLEncLBREngine::FillComponent(CKTLSubStrmFrm& frame) const {
    frame.bStaticFieldsPresent = m_nStaticFields != 0;
    frame.SetAssetCompFsize(0, KTL_EXSUBSTREAM_LBR, 0);
    frame.SetAssetCompSync(0, KTL_EXSUBSTREAM_LBR, true, unsigned(m_nSyncDistance), 0, 0);
}

bool CKTLEncLBREngine::MeasureHeaderSize(CKTLSubStrmFrm& frame, unsigned& bytes) const {
    unsigned reserved = 0;
    return frame.CalHeaderSize(bytes, reserved);
}

// The order of the steps matters: the header is sized before the payload is divided, the bit rate
// is lowered before the library starts, and the buffers are sized from the record after it has
// started. m_bInitialized is set only at the very end.
bool CKTLEncLBREngine::Initialize() {
    Config_type& cfg = *m_pConfig;
    m_sInitializeLog.clear();
    if (m_pEncoder == nullptr) {
        Log("\nThe low-bit-rate encoder instance could not be made.\n");
        return false;
    }
    // 1. Channel sets and the delivery target.
    m_ChSets = cfg.m_ChSetObjs;
    const int target = DeriveTarget();
    cfg.m_nLBRTarget = target;

    // 2. Channels and the parameter record.
    unsigned channels = 0;
    for (const CKTLEncChSetObj* s : m_ChSets)
        channels += s->m_nNumCh;
    // Zero channels would divide by zero further down, and more than kSlots would have no window.
    // The library's own code -2 is borrowed for the wording, although the library has not been
    // called yet.
    if (channels == 0 || channels > kSlots) {
        LogLibraryError("\nError %d initializing the encoder instance:\n%s\n", -2,
                        LibraryText(-2, channels, unsigned(cfg.m_nMaxSampleRate)).c_str());
        return false;
    }
    m_Params = LbrEncParams{};
    m_Params.channels = uint16_t(channels);
    // The low-bit-rate coder codes exactly the asked rate.
    m_Params.bitRateA = m_Params.bitRateB = uint32_t(std::max(cfg.Request().m_nRequestedBitRate, 0));
    // The input's own rate: the core's input rate (the encode sample rate) is halved above
    // 96 kHz, and a low-bit-rate encode that took it would code a 192 kHz input as if it were
    // 96 kHz audio.
    m_Params.sampleRate = uint32_t(std::max(cfg.m_nMaxSampleRate, 0));
    m_Params.flags = 0;
    if (cfg.m_nLFE != 0) {
        m_nLFEFlag = 1;
        // The record carries the LFE flag only above two channels, while m_nLFEFlag follows the
        // configuration alone. The two can therefore differ.
        if (channels > 2) m_Params.flags |= kLbrEncFlagLfe;
    } else {
        m_nLFEFlag = 0;
    }

    // 3. Coding rate and the rate-reduction bits.
    m_rBandLimitRatio = double(cfg.Request().m_rBandLimitRatio);
    // Takes the whole record, so the channels, bit rates and sample rate must be filled in before.
    // The returned coding rate, not the input rate, later decides the payload size and the frame
    // duration.
    m_nCodingRate = LBRENC_InitBandlimitThreshold(&m_Params, m_rBandLimitRatio);

    // 4. Rates the target admits.
    std::string text;
    if (ValidateRates(&m_Params, target, text) != 0) {
        Log(text);
        Log(Format("\nEncoding a file with %lu bitrate at %lu Hz samplerate is not supported in this "
                   "version\nfor the ",
                   static_cast<unsigned long>(m_Params.bitRateA),
                   static_cast<unsigned long>(m_Params.sampleRate)));
        Log(std::string(TargetName(target)) + " target format.\n");
        return false;
    }

    // 5. Bit width of the source.
    const int bits = m_ChSets.empty() ? 0 : m_ChSets[0]->GetOrigBitsPerSample();
    if (bits != 16 && bits != 24) {
        Log(Format("\nEncoding a file with %d-bit samples is not supported in this version.\n", bits));
        return false;
    }
    // The width of the first channel set stands for all channels: the windows and the byte packing
    // use this one value.
    if (bits == 24) m_Params.flags |= kLbrEncFlag24Bit;
    m_nBitsPerSample = bits == 24 ? 24 : 16;

    // 6. Embedded stereo and planar input.
    if (channels < 3 || (channels == 3 && m_nLFEFlag == 1))
        cfg.SetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO, false);
    // Embedded stereo needs something to mix down. Two channels, or three with an LFE (2.1), have
    // just had the mode switched off; 3.0 or 5.1 keep what the configuration asked for.
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO)) m_Params.flags |= kLbrEncFlagEmbeddedStereo;
    // Matches the windows, which hold each channel in a buffer of its own.
    m_Params.flags |= kLbrEncFlagPlanar;

    // 7. The substream header of a frame, sized once.
    CKTLSubStrmFrm scratch;
    if (!cfg.SetupDefaultSubStreamHdr(*m_pDriver, &scratch, 0, true)) return false;
    FillComponent(scratch);
    unsigned H = 0;
    if (!MeasureHeaderSize(scratch, H)) {
        Log("\nThe extension-substream header of a low-bit-rate frame cannot be sized.\n");
        return false;
    }
    // Kept as the upper limit for every later header: a frame whose header measures more is
    // refused, since the coded frame size is fixed from this value.
    m_nHeaderBytesAtSetup = H;

    // 8. Payload and the bit rate of the frame that leaves room for both headers.
    m_nPayloadSize = LBRENC_GetCompressedFrameSize(m_nCodingRate, m_Params.bitRateA) & ~3u;
    // The payload was rounded down to a multiple of four, so 1027 bytes become 1024. This test
    // also keeps the unsigned subtraction below from wrapping.
    if (m_nPayloadSize <= H + kLbrFullHeaderBytes) {
        Log(Format("\nA payload of %u bytes leaves no room for the frame.\n", m_nPayloadSize));
        return false;
    }
    // The library is given the rate of what remains after both headers. With a payload of 1024
    // bytes and H = 40, that is the rate for 984 bytes less the full stream header. The asked rate
    // stays available in the request.
    m_Params.bitRateA = m_Params.bitRateB =
        LBRENC_GetBitratePerFrameSize(m_nCodingRate, m_nPayloadSize - H - kLbrFullHeaderBytes);

    // 9. The library.
    const int status = LBRENC_Initialize(m_pEncoder, &m_Params);
    if (status != 0) {
        LogLibraryError("\nError %d initializing the encoder instance:\n%s\n", status,
                        LibraryText(status, channels, m_Params.sampleRate).c_str());
        return false;
    }

    // 10. Windows and the output frame.
    const unsigned bytesPerSample = m_nBitsPerSample / 8;
    // dataLength counts the bytes of one frame over all channels. For 6 channels of 24 bits, 73728
    // / (6 * 3) gives 4096 samples per channel.
    m_nSamplesPerFrame = m_Params.dataLength / (channels * bytesPerSample);
    m_nWindowBytes = kWindowFrames * m_Params.dataLength;
    // Every window gets its zeros, including slots without a channel, because InitInputBuffer
    // slides them all. The first frames thus see silence as their past.
    for (auto& w : m_Windows)
        w.assign(m_nWindowBytes / channels, 0);
    m_OutFrame.assign(m_Params.frameSize, 0);
    // Once this holds, the padding computed for each frame cannot go below zero, as long as the
    // header stays within its size at set-up.
    if (H + kLbrFullHeaderBytes + m_Params.frameSize > m_nPayloadSize) {
        Log("\nThe coded frame does not fit the payload.\n");
        return false;
    }

    // 12. Channel masks of all sets.
    unsigned chMask = 0;
    for (const CKTLEncChSetObj* s : m_ChSets)
        chMask |= s->m_nChMask1;
    unsigned lbrMask = 0, speaker = 0;
    KTLConvertChMaskToLBRChMask(chMask, lbrMask);
    CKTLHDFile::ConvertChMaskToSpkrActChMask(chMask, speaker);
    // The library's mask decides the slot order of the channels; the speaker mask is what both the
    // container and the stream header announce. They are different encodings of the same sets and
    // must not be swapped.
    m_nLBRChMask = lbrMask;
    m_nSpeakerMask = uint16_t(speaker);

    // 11. The container header.
    CKTLHDFile& file = *cfg.m_pKTLHDFile;
    file.SetHDHeaderMode(CKTLHDMetaHdr::kExtSubStream, true);
    file.SetNumAudioPresentations(1);
    CKTLHDAudioPresMetaHdr& pres = *file.GetAudioPresHdr(0);
    pres.nCodecDelay = 0;
    pres.SetMetaDataMask(CKTLHDAudioPresMetaHdr::kLBR, true);
    pres.nMaxSampleRate = m_Params.sampleRate;
    pres.nSamplesPerFrame = uint16_t(m_nSamplesPerFrame);
    pres.nSpkrActChMask = m_nSpeakerMask;
    file.SetExtSSFramePayload(m_nPayloadSize);
    // States the asked rate in thousands, 128000 becoming 128, and not the lowered rate given to
    // the library.
    file.SetExtSSAvgBitRate(unsigned(cfg.Request().m_nRequestedBitRate / 1000));

    // 13. Frame duration at the coding rate.
    const double duration = double(m_nSamplesPerFrame) * double(m_nCodingRate) / double(m_Params.sampleRate);
    // The duration is the frame's length in samples at the coding rate: 4096 samples of 96 kHz
    // input coded at 48 kHz last 2048. The clamp comes before the cast because converting a double
    // outside the target's range is undefined. The value is stored signed and read back as
    // unsigned.
    m_nFrameDuration = int32_t(uint32_t(std::clamp(duration, 0.0, 4294967295.0)));
    m_nSyncDistance = 1;

    // 14. Output bytes, frame sizes and the container's modes.
    m_Output.assign(m_nPayloadSize, 0);
    m_nBytesWritten = 0;
    cfg.AmendPlan().m_nFrameSize = int32_t(m_nSamplesPerFrame);
    cfg.AmendPlan().m_nFrameSizeAtInputRate = int32_t(m_nSamplesPerFrame);
    file.SetMode(KTLHD_MODE_TIMECODE, true);
    file.SetMode(KTLHD_MODE_BUILDVER, true);
    const bool mixing =
        cfg.GetEncodeMode(KTLENC_MODE_1TO1_MIXING_ASSET) || cfg.GetEncodeMode(KTLENC_MODE_MIXING_ASSET);
    if (mixing && cfg.m_bMixAssetNameSet && !cfg.Request().m_sMixAssetName.empty()) {
        file.SetMode(KTLHD_MODE_ASSET_MD, true);
        CKTLHDAssetTable& assets = *file.GetAssetTable();
        assets.AddAssetName(cfg.Request().m_sMixAssetName);
        assets.AddFrameOffsetEntry(0, 0);
    }
    m_bInitialized = true;
    return true;
}

// The slot is the number of mask bits set below the channel's own: with a mask of binary 10110,
// the channel at 10000 has two bits below it and gets slot 2. A result of -1 means no slot is
// known, and callers fall back to the channel's number. chMaskBit can still be filled in that
// case.
int CKTLEncLBREngine::LBRSlotOfChannel(int channel, unsigned& chMaskBit) const {
    chMaskBit = 0;
    if (m_pConfig->GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG)) return -1;
    if (!m_pDriver->GetChMaskForLLCh(channel, chMaskBit)) return -1;
    unsigned lbrBit = 0;
    if (!KTLGetLBRChMaskFromChMask(chMaskBit, lbrBit) || (lbrBit & m_nLBRChMask) == 0) return -1;
    int slot = 0;
    // The test for b != 0 ends the loop once the shift has pushed the bit out, where it would
    // otherwise never stop.
    for (unsigned b = 1; b != 0 && b < lbrBit; b <<= 1)
        if (m_nLBRChMask & b) ++slot;
    return slot;
}

// Must run once before each EncodeFrame. The block holds one row per channel, stride samples
// apart; a row's place in the block and its window slot may both differ from the channel number.
bool CKTLEncLBREngine::InitInputBuffer(const CAudioPtrs* block, int primaryChannels, int stride) {
    if (!m_bInitialized || block == nullptr || block->m_pnSamples == nullptr) return false;
    const size_t frameBytes = m_nWindowBytes / kWindowFrames / m_Params.channels;
    // 1. Slide every window one frame and clear the newest.
    for (auto& w : m_Windows) {
        // A window of frames A, B, C becomes B, C, empty. The ranges can overlap, hence memmove.
        std::memmove(w.data(), w.data() + frameBytes, w.size() - frameBytes);
        std::memset(w.data() + w.size() - frameBytes, 0, frameBytes);
    }
    for (int i = 0; i < int(m_Params.channels); ++i) {
        // 2. The source row: a known primary channel by its place in the layout.
        unsigned bit = 0;
        const int slot = LBRSlotOfChannel(i, bit);
        int source = i;
        int index = 0;
        // If the layout does not know the channel, index is ignored and the row with the channel's
        // own number is read.
        if (bit != 0 && i < primaryChannels && m_pDriver->GetPrmChIndexFromAMODE(bit, index)) source = index;
        // 3. The destination slot.
        const unsigned dest = slot >= 0 ? unsigned(slot) : unsigned(i);
        // A refusal here comes after the windows have moved, so the block cannot simply be offered
        // again.
        if (!FillInputBuffer(block->m_pnSamples + size_t(source) * size_t(stride), dest)) return false;
    }
    return true;
}

// Writes the low bytes of each sample, least significant first, into the newest frame at the
// window's end: 0x123456 at 24 bits becomes 56 34 12, and -2 at 16 bits becomes FE FF. The samples
// must therefore be aligned to the low end of the int.
bool CKTLEncLBREngine::FillInputBuffer(const int* samples, unsigned slot) {
    if (slot >= m_Params.channels || slot >= kSlots) return false;
    const unsigned width = m_nBitsPerSample / 8;
    std::vector<unsigned char>& w = m_Windows[slot];
    unsigned char* out = w.data() + w.size() - size_t(m_nSamplesPerFrame) * width;
    for (uint32_t n = 0; n < m_nSamplesPerFrame; ++n)
        for (unsigned b = 0; b < width; ++b)
            *out++ = static_cast<unsigned char>(uint32_t(samples[n]) >> (8 * b));
    return true;
}

// Returns true also when there is nothing to replace; false is left for a table that cannot be
// built or that the library rejects. It runs for every frame, so the table is rebuilt each time.
bool CKTLEncLBREngine::EmbedStereoDownMixCoeffs() {
    Config_type& cfg = *m_pConfig;
    if (!m_bInitialized || !cfg.GetEncodeMode(KTLENC_MODE_LBR_EMBED_STEREO) || m_ChSets.empty()) return true;
    const CKTLEncChSetObj& first = *m_ChSets[0];
    if (!first.GetDownMixFlag() || first.m_nLLDownMixType != 1 || first.m_pMatrix == nullptr) return true;
    const int n = int(m_Params.channels) - (m_nLFEFlag == 1 ? 1 : 0);
    // Two rows of n entries, one per output side, with no column for the LFE. Entries start at
    // -200, the same value that small coefficients are set to below.
    std::vector<float> table(size_t(2 * std::max(n, 0)), -200.0f);
    const CMatrix& m = *first.m_pMatrix;
    unsigned lfeLbr = 0;
    KTLGetLBRChMaskFromChMask(kLFE1, lfeLbr);
    for (int i = 0; i < int(m_Params.channels); ++i) {
        unsigned bit = 0;
        int c = LBRSlotOfChannel(i, bit);
        if (bit == kLFE1) continue;
        if (c < 0) c = i;
        unsigned lbrBit = 0;
        KTLGetLBRChMaskFromChMask(bit, lbrBit);
        // Slots count the LFE but columns do not, so channels above it move down by one: with the
        // LFE in slot 3, slot 4 becomes column 3.
        if (m_nLFEFlag == 1 && (m_nLBRChMask & lfeLbr) != 0 && lbrBit > lfeLbr) --c;
        if (c < 0 || c >= n || m.m_OutputTags.size() < 2 || size_t(i) >= m.m_InputTags.size()) {
            Log("\nError initializing the encoder stereo down-mix table:");
            return false;
        }
        for (int side = 0; side < 2; ++side) {
            float v = m.Coeff(size_t(side), size_t(i));
            // The sign is dropped: 3 and -3 both enter as -3. Anything at or below -60 then
            // becomes -200.
            if (v > 0.0f) v = -v;
            if (v <= -60.0f) v = -200.0f;
            // With n = 5, the second side's column 2 lands at index 7.
            table[size_t(side * n + c)] = v;
        }
    }
    const int status = LBRENC_ReplaceDownMixTable(m_pEncoder, table.data(), 1);
    if (status == -2) {
        LogLibraryError("\nError %d initializing the encoder stereo down-mix table:\n%s\n", status,
                        Format("Invalid number of channels for stereo down-mix: %d", n).c_str());
        return false;
    }
    if (status != 0) {
        LogLibraryError("\nError %d initializing the encoder stereo down-mix table:\n%s\n", status,
                        "Unknown");
        return false;
    }
    return true;
}

// Fills the substream header for one frame, measures it, enters the component size, packs it and
// builds the stream header. On success it hands back the padding, the bytes that follow the
// substream header, and the stream header still to be written.
bool CKTLEncLBREngine::SetupLBRSSHeader(unsigned& padding, bool verify, int& lbrBytes,
                                        LBRSubStreamHeader& header) {
    Config_type& cfg = *m_pConfig;
    if (cfg.m_pEncSubStream == nullptr) return false;
    CKTLSubStrmFrm& frame = *cfg.m_pEncSubStream->m_pFrame;
    if (!cfg.SetupDefaultSubStreamHdr(*m_pDriver, &frame, 0, false)) return false;
    // The header counts rates above 96 kHz as two or four times a rate of its clocks (a half
    // or a quarter of the rate from 192 kHz up) and takes the sample count at that reduced
    // rate; the frame's samples at the coding rate are brought to it, so that the duration the
    // header states (at most 4096 clock periods) is the frame's own.
    const unsigned divisor = m_nCodingRate >= 192000 ? 4 : (m_nCodingRate > 96000 ? 2 : 1);
    // A coding rate of 176400 is divided by 2 and one of 192000 by 4, so a duration of 8192 at 192
    // kHz is stated as 2048.
    frame.SetSubStrmFrmDuration(m_nCodingRate, unsigned(m_nFrameDuration) / divisor);
    FillComponent(frame);
    unsigned H = 0;
    if (!MeasureHeaderSize(frame, H)) return false;
    // A header grown past the one the payload was sized for would leave negative padding.
    if (H > m_nHeaderBytesAtSetup) {
        Log(Format(
            "\nThe extension-substream header grew to %u bytes, beyond the %u the payload was sized for.\n",
            H, m_nHeaderBytesAtSetup));
        return false;
    }
    lbrBytes = int(m_nPayloadSize - H);
    // The header was measured with a size of 0 and is packed with the real one; the comparison of
    // packed with H below catches any change in length this brings.
    frame.SetAssetCompFsize(0, KTL_EXSUBSTREAM_LBR, unsigned(lbrBytes));
    // A header smaller than at set-up gives its spare bytes to the padding, which keeps the
    // payload size constant.
    padding = m_nPayloadSize - H - kLbrFullHeaderBytes - m_Params.frameSize;

    // Pack at the start of the word buffer (one frame per block) and read the header back.
    frame.m_nWritePos = 0;
    frame.m_nBytesUsed = 0;
    unsigned packed = 0;
    if (!frame.EncodeHeader(packed) || packed != H) {
        Log("RunTime ERROR: SubStream verification failed !\n");
        return false;
    }
    frame.m_nWritePos += unsigned(std::max(frame.m_pPacker->nWordPtr, 0));
    if (verify && !frame.DecodeandVerifyHeader(true)) {
        Log("RunTime ERROR: SubStream verification failed !\n");
        return false;
    }
    return ComposeLBRStreamHeader(unsigned(m_Params.version), m_nSpeakerMask, m_Params.sampleRate,
                                  m_Params.bitRateA, m_Params.bitRateB, m_Params.flags, header) == 0;
}

// An unlisted rate returns -5 and leaves the caller's header as it was.
int CKTLEncLBREngine::ComposeLBRStreamHeader(unsigned version, unsigned speakerMask, unsigned rate,
                                             unsigned bitRateA, unsigned bitRateB, unsigned flags,
                                             LBRSubStreamHeader& header) {
    const int index = lbr_SampleRateIndex(rate);
    if (index < 0) {
        Log(Format("sample rate %lu not found in table\n", static_cast<unsigned long>(rate)));
        return -5;
    }
    header = LBRSubStreamHeader{};
    header.headerType = kLbrHeaderTypeFull;
    header.rateIndex = unsigned(index);
    header.speakerMask = speakerMask;
    header.version = version;
    // The record's option bits 8-13 are the header's flags: 24-bit input, LFE, the
    // rate-reduction code and embedded stereo.
    header.flags = (flags >> 8) & 0x3F;
    header.bitRateA = bitRateA;
    header.bitRateB = bitRateB;
    return 0;
}

// Appends at m_nBytesWritten and moves it on. The type is forced to full in the caller's header as
// well.
bool CKTLEncLBREngine::WriteLBRStreamHeaderToBuffer(LBRSubStreamHeader& header) {
    if (size_t(m_nBytesWritten) + kLbrFullHeaderBytes > m_Output.size()) return false;
    header.headerType = kLbrHeaderTypeFull;
    const uint32_t n = lbr_PackStreamHeader(header, m_Output.data() + m_nBytesWritten, kLbrFullHeaderBytes);
    m_nBytesWritten += int32_t(n);
    return n == kLbrFullHeaderBytes;
}

// Works on a copy, so the caller's header keeps its type. Without room it writes nothing and
// reports nothing.
void CKTLEncLBREngine::WriteLBRStreamSync(LBRSubStreamHeader& header) {
    if (size_t(m_nBytesWritten) + kLbrShortHeaderBytes > m_Output.size()) return;
    LBRSubStreamHeader sync = header;
    sync.headerType = kLbrHeaderTypeShort;
    m_nBytesWritten +=
        int32_t(lbr_PackStreamHeader(sync, m_Output.data() + m_nBytesWritten, kLbrShortHeaderBytes));
}

// Needs the substream header packed by SetupLBRSSHeader for this same frame, and headerBytes equal
// to its length.
bool CKTLEncLBREngine::CreateEncodedOutBuffer(unsigned headerBytes, unsigned padding,
                                              LBRSubStreamHeader& header) {
    CKTLSubStrmFrm& frame = *m_pConfig->m_pEncSubStream->m_pFrame;
    // This fill is what makes the padding zero: further down, the padding is only counted and not
    // written.
    std::fill(m_Output.begin(), m_Output.end(), 0);
    m_nBytesWritten = 0;
    if (!frame.CreateEncodedOutBuffer(32) || frame.m_nOutBufferLen != headerBytes) return false;
    std::memcpy(m_Output.data(), frame.m_OutBuffer.data(), headerBytes);
    m_nBytesWritten = int32_t(headerBytes);
    frame.m_nOutBufferLen = 0;
    if (!WriteLBRStreamHeaderToBuffer(header)) return false;
    std::memcpy(m_Output.data() + m_nBytesWritten, m_OutFrame.data(), m_OutFrame.size());
    m_nBytesWritten += int32_t(m_OutFrame.size() + padding);
    // The parts must add up to the payload exactly, because the container was told one fixed frame
    // size.
    return unsigned(m_nBytesWritten) == m_nPayloadSize;
}

void CKTLEncLBREngine::ResetEncodedOutBuffer() {
    std::fill(m_Output.begin(), m_Output.end(), 0);
    m_nBytesWritten = 0;
}

// The number serves only the messages. The samples come from the windows, and the result stays in
// m_Output until the next frame or a reset. A failure before the last step leaves the earlier
// payload there.
bool CKTLEncLBREngine::EncodeFrame(int frameNumber) {
    if (!m_bInitialized) return false;
    // 1. The stereo down-mix table (its failure does not stop the frame).
    EmbedStereoDownMixCoeffs();
    // 2, 3. The substream header, packed and read back.
    unsigned padding = 0;
    int lbrBytes = 0;
    LBRSubStreamHeader header;
    if (!SetupLBRSSHeader(padding, true, lbrBytes, header)) {
        Log(Format("ERROR at Frame #%lu:\n", static_cast<unsigned long>(frameNumber)));
        return false;
    }
    // 4. The coded frame.
    LbrEncInputWindow input;
    for (unsigned c = 0; c < m_Params.channels && c < kSlots; ++c) {
        input.data[c] = m_Windows[c].data();
        // The library receives the whole window, past frames included, not just the newest frame.
        input.bytes[c] = int32_t(m_Windows[c].size());
    }
    int32_t consumed = 0;
    const int status = LBRENC_EncodeFrame(
        m_pEncoder, input, LbrEncOutput{uint32_t(m_OutFrame.size()), m_OutFrame.data()}, nullptr, &consumed);
    if (status != 0) {
        Log(Format("\nError %d encoding frame %d.\n", status, frameNumber));
        return false;
    }
    // 5. One payload of bytes.
    const unsigned H = m_nPayloadSize - unsigned(lbrBytes);
    // H is recovered from the component size, since lbrBytes was set to the payload less the
    // substream header.
    if (!CreateEncodedOutBuffer(H, padding, header)) {
        Log(Format("\nFrame %d does not fill its payload of %u bytes.\n", frameNumber, m_nPayloadSize));
        return false;
    }
    return true;
}
