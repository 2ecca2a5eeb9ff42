/*
 * Runs the core frame decoder one frame at a time and keeps the decoded channels in a set of
 * labelled buffers. A caller hands over the frame's words, registers extension components if there
 * are any, and then calls KTLDecodeFrame, which passes modes and words to the CFrame and copies
 * its PCM into the buffers through the channel maps. The layout queries and the stereo writers
 * work from those buffers, their speaker labels and the last frame's header, so they describe the
 * most recent decode. The CFrame is created on first use; until then most queries answer with
 * zero, false or null.
 */
#include "decoder/engine/DecLossyEngine.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CoreDownMix.h"
#include "core/CoreReport.h"
#include "decoder/engine/DecBufferWriter.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/engine/DecReport.h"

// The two maps filled with -1 start out unassigned, while the primary and LFE maps start as a
// usable one-to-one placing, so a decode works without any placing call.
CDecLossyEngine::CDecLossyEngine(const char*) : CKTLDecHdl(1, 1) {
    for (int32_t& m : m_nMixChMap)
        m = -1;
    for (int32_t& m : m_nLBRChMap)
        m = -1;
    ResetPrmChBufferMapping();
}

CDecLossyEngine::~CDecLossyEngine() = default;

// A null config is accepted and changes no mode. Mode bits are only switched on here, so what an
// earlier init or SetDecodeMode call turned on stays on through another init. The result is true
// in every case.
bool CDecLossyEngine::KTLDecodeInit(CKTLDecConfig* config) {
    m_nFrameCounter = 0;
    m_nX96Retry = 0;
    if (config != nullptr && config->bStreamVerify) SetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS, true);
    if (config != nullptr) m_bProgressReport = config->bProgressReport;
    // Twice the coded rate asked for (2x interpolation, or an up-sample rate above 48 kHz): a
    // core without X96 is synthesised by the 64-band bank with its upper bands silent.
    if (config != nullptr && (config->bUpSample || config->nUpSampleRate > 48000))
        SetDecodeMode(DECMODE_96K_OUTPUT, true);
    if (config != nullptr && config->GetSpecialDecodeMode(KTLDEC_SPECIAL_BCAST_DECODE)) m_bBCastDecode = true;
    // The forced fixed-point synthesis: the frames synthesise on the fixed-point bank (32-bit
    // width) instead of the floating-point one.
    if (config != nullptr && config->bForceFixedPointSynthesis) SetDecodeMode(DECMODE_FIXED_POINT, true);
    // The first core-only option given limits every frame's decode: the core alone (no
    // extension searched or decoded, XXCh and X96 of the core frame included), or the core
    // substream alone (the extension substream's components passed over).
    static constexpr struct {
        unsigned option;
        uint32_t mode;
    } kCoreOnly[] = {{KTLDEC_SPECIAL_ONLY_CORE, DECMODE_CORE_ONLY},
                     {KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM, DECMODE_CORE_SUBSTREAM_ONLY},
                     {KTLDEC_SPECIAL_ONLY_ANY_CORE, DECMODE_CORE_ONLY},
                     {KTLDEC_SPECIAL_ONLY_ANY_CORE_SUBSTREAM, DECMODE_CORE_SUBSTREAM_ONLY}};
    // Table order decides, not the order in which the options were given: the loop stops at the
    // first match, so it sets one core-only bit at most.
    for (const auto& k : kCoreOnly) {
        if (config == nullptr || !config->GetSpecialDecodeMode(k.option)) continue;
        SetDecodeMode(k.mode, true);
        break;
    }
    return true;
}

// Decodes the words held in m_CoreWords. False means that no words are held, that X96 was lost for
// too long, that stream verification stopped the decode or, in parse-only mode, that the header
// did not unpack. A frame that merely fails to decode still returns true, with silent buffers, so
// the output keeps its timing.
bool CDecLossyEngine::KTLDecodeFrame() {
    // The flag is taken and cleared before any return, so it covers one call. When it is set the
    // samples are already silent, and the steps below clear just the labels instead of muting
    // again.
    const bool muted = std::exchange(m_bBuffersJustMuted, false);
    // The vector holds the frame's words and one guard word, so a size of 0 or 1 means there is no
    // frame.
    if (m_CoreWords.size() < 2) { // no frame words: the end of decoding
        decreport::Say("Total Frames %u\n ", m_nFrameCounter);
        return false;
    }
    ++m_nFrameCounter;
    if (m_bProgressReport) {
        // "Frame #%u: ", formatted by hand: it is printed for every frame.
        char text[16 + corereport::kDecimalChars] = "Frame #";
        // The prefix "Frame #" is 7 characters long, so the number starts at index 7. The 16 extra
        // characters of the array cover the prefix, the colon and the space.
        char* end = corereport::PutDecimal(text + 7, m_nFrameCounter);
        *end++ = ':';
        *end++ = ' ';
        decreport::Put(std::string_view(text, size_t(end - text)));
    }
    if (!m_pCore) m_pCore = std::make_unique<CFrame>();
    CFrame& f = *m_pCore;
    f.m_bProgressReport = m_bProgressReport;
    f.m_bAssetChannelsUnmapped = m_bAssetChannelsUnmapped;
    // Cleared once it is handed over: SetFrameAssetMapping speaks for the next frame alone.
    m_bAssetChannelsUnmapped = false;
    if (m_bBCastDecode) f.m_bBCastMetadataEnabled = true;
    // The reset comes first because the loop below only switches modes on; a mode dropped from the
    // engine since the last frame would otherwise linger in the frame decoder. Each pass sends the
    // lowest set bit and then removes it: 0x0A goes over as 0x2 and then 0x8.
    f.ResetDecodeMode();
    // The engine's mode bits up to bit 27, each set in the frame, lowest first: only the set bits
    // are visited.
    for (uint32_t bits = m_nDecodeMode & 0x0FFFFFFFu; bits != 0; bits &= bits - 1)
        f.SetDecodeMode(bits & (0u - bits), true);
    // A core decoded for its own output takes the configured down-mix; the base of a lossless
    // decode is mixed, if at all, by the asset engine after the residuals are added.
    if (!GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) f.SetDownMixConfig(m_CoreDmixCfg);
    // Every type is handed over, null when none is registered: a registration left in the frame
    // by a call that did not start a frame (512-sample mode) never reaches a later frame.
    const bool parseOnly = GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY);
    for (int t = 0; t < CFrameBuffer::kNumStreamTypes; ++t) {
        f.SetExtSubStreamComponent(KTL_StreamTypes(t), parseOnly ? nullptr : m_pnExtWords[t],
                                   parseOnly ? 0 : int(m_nExtWords[t]));
        // A registration serves one decode call. Extension words have to be registered again
        // before the next frame, or that frame is decoded without them.
        m_pnExtWords[t] = nullptr;
        m_nExtWords[t] = 0;
    }
    // The guard word at the end is left out of the count.
    f.m_FrameBuffer.SetFrameWords(m_CoreWords.data(), int(m_CoreWords.size()) - 1);
    f.SetInSyncState(true);
    f.m_nHandedFrames = m_nHandedFrames;
    // The counter was already raised above, so the first frame is number 0 here but 1 in the
    // messages.
    const int frameNumber = int(m_nFrameCounter) - 1;
    // Parse-only mode ends here: the channel buffers, m_bCoreFilled and the first-frame state stay
    // as they were.
    if (GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY)) return f.UnpackHeader() == 0;
    const int status = f.DecodeCoreFrame(frameNumber, m_nX96Retry);
    // This return and the next leave the channel buffers with their former contents, so after a
    // false result they do not belong to this frame.
    if (f.m_bX96Fatal) return false; // X96 lost for too long (reported by the frame)
    if (f.HandleStreamVerifyError(frameNumber)) return false;
    // A status of 0 to 4 still gives usable PCM; above that the frame counts as lost. The result
    // is kept because PlaceCoreChannels later has to choose in the same way between copying the
    // PCM again and muting.
    m_bCoreFilled = status <= 4;
    if (m_bCoreFilled)
        SaveDecodedAudioBuffer(f, muted);
    else if (muted)
        ClearDecodeBufferLabels();
    else
        MuteDecodeBuffer();
    // Has to run before m_bFirstFrame is cleared, since the first frame is the one whose extension
    // state gets recorded.
    VerifyCoreExt();
    m_bFirstFrame = false;
    return true;
}

// Compares the frame's extensions with those of the first frame after construction or a Flush. In
// spite of their names the nPrev fields are not updated from frame to frame, so a lasting change
// is reported again for each later frame. Differences are only reported, and only in verify mode;
// the result is always true.
bool CDecLossyEngine::VerifyCoreExt() {
    const CCoreFrameHeader& h = m_pCore->m_Hdr;
    if (m_bFirstFrame) {
        m_nPrevEXT_AUDIO = h.nEXT_AUDIO;
        m_nPrevEXT_AUDIO_ID = h.nEXT_AUDIO_ID;
        m_bPrevXBRPresent = m_pCore->m_bXBRPresent;
        m_bPrevX96Present = m_pCore->m_bX96Present;
        return true;
    }
    if (!GetDecodeMode(KTLDEC_DMODE_VERIFY_ERRORS)) return true;
    if (h.nEXT_AUDIO != m_nPrevEXT_AUDIO)
        decreport::Say("Warning EXT_AUDIO=%d and nPrevEXT_AUDIO=%d in Core for frame %u.\n", h.nEXT_AUDIO,
                       m_nPrevEXT_AUDIO, m_nFrameCounter);
    if (h.nEXT_AUDIO_ID != m_nPrevEXT_AUDIO_ID)
        decreport::Say("Warning EXT_AUDIO_ID=%d and nPrevEXT_AUDIO_ID=%d in Core for frame %u.\n",
                       h.nEXT_AUDIO_ID, m_nPrevEXT_AUDIO_ID, m_nFrameCounter);
    if (m_pCore->m_bXBRPresent != m_bPrevXBRPresent)
        decreport::Say("Warning m_nXBRPresent=%d and m_nPrevXBRPresent=%d in Core for frame %u.\n",
                       int(m_pCore->m_bXBRPresent), int(m_bPrevXBRPresent), m_nFrameCounter);
    if (m_pCore->m_bX96Present != m_bPrevX96Present)
        decreport::Say("Warning m_nX96kPresent=%d and m_nPrevX96kPresent=%d in Core for frame %u.\n",
                       int(m_pCore->m_bX96Present), int(m_bPrevX96Present), m_nFrameCounter);
    return true;
}

bool CDecLossyEngine::GetExtErrorFlag(bool all) const {
    // A frame announcing an extension this decoder lacks has it missing from the output, and a
    // frame whose XCh or XXCH was announced but missing or unusable has that error. With `all`
    // an XBR failure and an unusable, missing or changed X96 or XBR count too.
    if (!m_pCore) return false;
    const CCoreFrameHeader& h = m_pCore->m_Hdr;
    if (all && m_pCore->m_bXBRPresent && m_pCore->m_nXBRStatus > 0) return true;
    // Only a loss counts here: XBR turning up in a stream whose first frame had none is no error.
    // The X96 test below works the same way.
    if (all && !m_bFirstFrame && m_bPrevXBRPresent && m_pCore->m_bXBRPresent != m_bPrevXBRPresent)
        return true;
    if (all && ((m_pCore->m_bX96Present && m_pCore->m_nX96Status > 0) || m_pCore->m_bX96Missing ||
                (!m_bFirstFrame && m_bPrevX96Present && m_pCore->m_bX96Present != m_bPrevX96Present)))
        return true;
    // Unlike the XBR and X96 tests this one does not depend on `all`, and a change in either
    // direction counts.
    if (!m_bFirstFrame && (h.nEXT_AUDIO != m_nPrevEXT_AUDIO || h.nEXT_AUDIO_ID != m_nPrevEXT_AUDIO_ID))
        return true;
    // XCh is judged only when the header announces extension id 0. A status above 0 is already an
    // error here, although KTLDecodeFrame accepts a core status up to 4.
    const bool xchFailed =
        h.nEXT_AUDIO == 1 && h.nEXT_AUDIO_ID == 0 &&
        ((m_pCore->m_nErrorMask & 1) != 0 || (m_pCore->m_bXChPresent && m_pCore->m_nXChStatus > 0));
    const bool xxchFailed = (m_pCore->m_nErrorMask & 2) != 0 || m_pCore->m_bExtMissing ||
                            (m_pCore->m_bXXChPresent && m_pCore->m_nXXChStatus > 0);
    return m_pCore->m_bExtensionAnnounced || xchFailed || xxchFailed;
}

namespace {

// The frame decoder's noise and dither generators seeded again as at its construction: after a
// flush the decode draws the noise (X96's blank bands) a decode from the stream's start draws.
void SeedGenerators(CFrame& f) {
    // The step times c gives each channel its own sequence, so noise in different channels does
    // not start out identical. The band seeds depend on the band alone and repeat from channel to
    // channel.
    for (int c = 0; c < CFrame::kNumPrmCh; ++c) {
        f.m_PrmCh[c].m_nRandState = CFrame::kChannelSeed + CFrame::kChannelSeedStep * c;
        for (int b = 0; b < 64; ++b)
            f.m_PrmCh[c].m_Subband[b].nNoiseState = CSubband::kNoiseSeed + CFrame::kBandSeedStep * b;
    }
    f.m_LFECh.m_nRandState = CFrame::kLFESeed;
}

} // namespace

// Prepares for a jump in the stream: the next frame becomes the new reference for VerifyCoreExt,
// pending extension words are dropped, and the channel maps return to one-to-one. The mode bits,
// the frame counter and the held core words survive.
void CDecLossyEngine::Flush() {
    m_bFirstFrame = true;
    for (int t = 0; t < CFrameBuffer::kNumStreamTypes; ++t) {
        m_pnExtWords[t] = nullptr;
        m_nExtWords[t] = 0;
    }
    if (m_pCore) {
        m_pCore->flush();
        SeedGenerators(*m_pCore);
    }
    ResetPrmChBufferMapping();
}

// Accepts layout 0 or 2 to 9 and a dual-mono choice of 0 to 2. A refused config leaves the former
// one in force. An accepted one reaches the frame decoder at the next KTLDecodeFrame, unless the
// engine is in lossless mode.
bool CDecLossyEngine::SetCoreDownMixConfig(const CoreDownMixConfig& config) {
    if (config.nDwnMixAMODE == 1 || config.nDwnMixAMODE < 0 || config.nDwnMixAMODE > 9 ||
        config.nDualMonoSel < 0 || config.nDualMonoSel > 2)
        return false;
    m_CoreDmixCfg = config;
    return true;
}

// The words are copied, so the caller may reuse its array at once. They stay held after a decode,
// and another KTLDecodeFrame call would decode them again. A count of 0 leaves just the guard,
// which KTLDecodeFrame takes as the end of decoding.
void CDecLossyEngine::SetCoreFrameWords(const uint32_t* words, size_t count) {
    // The hand-over count goes to the frame decoder with the next decode. It rises whenever held
    // words are replaced, so that work still in progress on the old words can be told apart.
    ++m_nHandedFrames;
    m_CoreWords.assign(words, words + count);
    m_CoreWords.push_back(0); // guard: never read, the reader stops at the frame's words
}

// Gives access to the engine's own storage without the guard word. The pointer goes stale as soon
// as new frame words are set.
uint32_t* CDecLossyEngine::HeldCoreWords(int& count) {
    count = m_CoreWords.size() < 2 ? 0 : int(m_CoreWords.size()) - 1;
    return count > 0 ? m_CoreWords.data() : nullptr;
}

CFrame& CDecLossyEngine::CoreFrameDecoder() {
    if (!m_pCore) m_pCore = std::make_unique<CFrame>();
    return *m_pCore;
}

// Only the combination of no one-to-one mapping and representation type 0 marks the channels as
// unmapped. Call it before the frame it concerns, as KTLDecodeFrame consumes the mark.
void CDecLossyEngine::SetFrameAssetMapping(bool one2one, unsigned repType) {
    m_bAssetChannelsUnmapped = !one2one && repType == 0;
}

bool CDecLossyEngine::IsExtComponentType(KTL_StreamTypes type) {
    return type == KTL_STREAM_X96K || type == KTL_STREAM_XBR || type == KTL_STREAM_XXCH;
}

// Keeps the pointer and copies nothing, so the words must stay alive and unchanged until the next
// KTLDecodeFrame has used them. A null pointer withdraws the component, whatever the count. Types
// other than X96, XBR and XXCH are refused.
bool CDecLossyEngine::SetLossyDecSubStreamExtBufferPtr(unsigned* words, KTL_StreamTypes type,
                                                       unsigned count) {
    if (!IsExtComponentType(type)) return false;
    m_pnExtWords[type] = words;
    m_nExtWords[type] = words != nullptr ? count : 0;
    return true;
}

// The owning form of the registration: the bytes become words in m_ExtWords, so the caller's bytes
// may go afterwards.
bool CDecLossyEngine::SetExtComponentBytes(KTL_StreamTypes type, const unsigned char* bytes, size_t count) {
    if (!IsExtComponentType(type)) return false;
    std::vector<uint32_t>& w = m_ExtWords[type];
    ++m_nHandedFrames;                   // the old words go: no frame in progress may read them on
    w = WordsOfBytes({bytes, count}, 1); // the component's words, then a guard word
    // The pointer is taken after the assignment, because that may have given the vector new
    // storage.
    return SetLossyDecSubStreamExtBufferPtr(w.data(), type, unsigned(w.size()) - 1);
}

void CDecLossyEngine::SetCoreFrameBytes(const unsigned char* bytes, size_t count) {
    ++m_nHandedFrames;
    m_CoreWords = WordsOfBytes({bytes, count}, 1); // the frame's words, then the guard word
}

// Call it between handing over the frame and decoding it. A core taken from an extension substream
// starts with its own sync word, which is exchanged for that of a plain core frame; a frame with
// another first word stays untouched.
void CDecLossyEngine::ReplaceCoreSubstreamSync() {
    if (m_CoreWords.size() >= 2 && m_CoreWords[0] == kSubstreamCoreSync) m_CoreWords[0] = kCoreSyncWord;
}

// Describes the stream from one of two sources: the buffer labels when a lossless decode has no
// core, otherwise the last core frame's header. Without either the results stay zero. The path
// serves only to find the file size from which a lossy stream's duration is estimated.
void CDecLossyEngine::GetDecodeHeaderData(const char* path, int& channels, int& sampleRate,
                                          int& bitsPerSample, unsigned& channelMask,
                                          unsigned& durationMs) const {
    channels = sampleRate = bitsPerSample = 0;
    channelMask = durationMs = 0;
    // For example, 480000 samples at 48000 Hz give 10000 ms. The product is formed in double so
    // that a long stream does not overflow.
    const auto losslessDuration = [this](int rate) {
        return rate > 0 ? unsigned(double(m_nTotalSourceSamples) * 1000.0 / double(rate)) : 0u;
    };
    if (GetDecodeMode(KTLDEC_DMODE_NO_CORE) && GetDecodeMode(KTLDEC_DMODE_LOSSLESS)) {
        // The layout is that of the decoded channels (after a down-mix, the down-mix's).
        const unsigned mask = BufferMaskOR();
        unsigned amode = 0;
        const bool layout = DeriveAMODEByChMask(amode);
        const int lfe = (mask & 0x20u) != 0 ? 2 : 0;
        sampleRate = m_nNoCoreSampleRate;
        channels = std::popcount(mask);
        bitsPerSample = OutputWordLength();
        // With labels 0x3F there are 6 channels. The three fronts and two surrounds give layout 9,
        // and the pair mask becomes 7: front, centre with LFE, and surround. Without a derivable
        // layout the mask is 0.
        channelMask = layout ? ChannelPairMask(int(amode), lfe, 0, false) : 0u;
        durationMs = losslessDuration(sampleRate);
        return;
    }
    if (!m_pCore) return;
    const CCoreFrameHeader& h = m_pCore->m_Hdr;
    channels = m_pCore->m_nNumPrmCh + m_pCore->m_nNumXChCh + (h.nLFF > 0 ? 1 : 0);
    // The rate is doubled once even when both conditions hold: 48000 becomes 96000, never 192000.
    sampleRate = h.nSampleRate * (GetDecodeMode(DECMODE_96K_OUTPUT) || m_pCore->m_bX96Present ? 2 : 1);
    bitsPerSample = OutputWordLength();
    channelMask = GetChannelMask();
    if (GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !GetDecodeMode(KTLDEC_DMODE_LBR)) {
        // A lossless asset over a core (a plain stream file of one too): its total sample count.
        durationMs = losslessDuration(sampleRate);
        return;
    }
    struct stat st {};
    // With no path, an LBR stream or a file that cannot be examined, the duration stays 0 while
    // the other values remain valid.
    if (path == nullptr || GetDecodeMode(KTLDEC_DMODE_LBR) || stat(path, &st) != 0 || st.st_size <= 0) return;
    // In a raw file frames take up a fixed space that follows from the block count and the rate
    // code; elsewhere the header's own frame size applies.
    const unsigned frameBytes = GetDecodeMode(KTLDEC_DMODE_RAW_FILE) ? FixedFrameBytes(h.nNumBlocks, h.nRATE)
                                                                     : unsigned(h.nFrameBytes);
    unsigned frames = 0;
    CoreStreamDuration(uint64_t(st.st_size), frameBytes, unsigned(32 * h.nNumBlocks), unsigned(h.nSampleRate),
                       frames, durationMs);
}

// Each block takes 64 bytes times a factor set by the rate code. With 16 blocks, codes up to 24
// give 2048 bytes, 25 and 26 give 3072, and higher codes give 6144.
unsigned CDecLossyEngine::FixedFrameBytes(int blocks, int rate) {
    return unsigned(blocks) * 64u * (rate >= 25 ? 3u : 2u) * (rate > 26 ? 2u : 1u);
}

// The bits name output pairs: 1 front, 2 centre with LFE, 4 surround, 8 extension. Layout 6 or 8
// has no centre, so bit 2 appears only with an LFE: 7 with it, 5 without. A down-mix takes the
// extension pair away.
unsigned CDecLossyEngine::ChannelPairMask(int amode, int lff, int extChannels, bool downMix) {
    unsigned m = 0;
    if (amode == 0) {
        m = 2;
    } else if (amode <= 4) {
        m = lff > 0 ? 3 : 1;
    } else if (amode == 5) {
        m = 3;
    } else if (amode == 6 || amode == 8) {
        m = lff > 0 ? 7 : 5;
    } else {
        m = 7;
    }
    if (extChannels >= 1 && !downMix) m |= 8;
    return m;
}

unsigned CDecLossyEngine::GetChannelMask() const {
    if (!m_pCore) return 0;
    // By the layout after the down-mix; XCh and XXCH publish their channels.
    return ChannelPairMask(m_pCore->GetLocalAMODE(false), m_pCore->GetLocalLFF(false), m_pCore->m_nNumXChCh,
                           GetDecodeMode(DECMODE_DOWNMIX) || m_pCore->m_bDwnMixActive);
}

// Sets just the fields below and leaves the rest of the config alone. Down-mixing starts disabled;
// initDownMix enables it when a -d option is given.
CKTLDecConfig* CDecLossyEngine::GenericCmdInit(CKTLDecConfig* config) {
    if (config == nullptr) return config;
    config->nOutBitDepth = 24;
    config->bProgressReport = false;
    config->bUpSample = false;
    config->nDwnMixAMODE = 9;
    config->nDwnMixLFE = 0;
    config->rLFEMixGain = 3.16f;
    config->rDwnMixAttendB = 0.0f;
    config->bNoDwnMix = 1;
    config->bLtRtDwnMix = false;
    return config;
}

// Counts whole frames and drops a partial one at the end. 1000000 bytes in frames of 2048 give 488
// frames; at 512 samples each and 48000 Hz that is 5205 ms, rounded down. Any zero input gives
// false and zero results instead of a division by zero.
bool CDecLossyEngine::CoreStreamDuration(uint64_t bytes, unsigned frameBytes, unsigned samplesPerFrame,
                                         unsigned rate, unsigned& frames, unsigned& durationMs) {
    frames = durationMs = 0;
    if (bytes == 0 || frameBytes == 0 || samplesPerFrame == 0 || rate == 0) return false;
    frames = unsigned(bytes / frameBytes);
    durationMs = unsigned(uint64_t(frames) * samplesPerFrame * 1000u / rate);
    return true;
}

// The speaker bits of each core layout. The LFE bit (32) is never among them, so the number of set
// bits is the number of primary channels. Layouts 6 and 7 carry their single surround on bit 64,
// layouts 8 and 9 their pair on 8 and 16. An unknown layout gives 0.
unsigned CDecLossyEngine::CoreChannelMask(int amode) {
    static const unsigned kMasks[10] = {1, 6, 6, 6, 6, 7, 70, 71, 30, 31};
    return amode >= 0 && amode < 10 ? kMasks[amode] : 0;
}

// Copies the frame's PCM into the mapped buffers and labels them. `muted` tells that the samples
// were silenced beforehand.
void CDecLossyEngine::SaveDecodedAudioBuffer(const CFrame& f, bool muted) {
    const int perSubframe = f.m_nOutputSamplesPerSubframe;
    const int samples = perSubframe * f.m_nOutputSubframes;
    const int blocks = (samples + CBufferAudioCh::kBlockSamples - 1) / CBufferAudioCh::kBlockSamples;
    auto fill = [&](CBufferAudioCh& b, const std::vector<int32_t>& pcm) {
        b.CreateArray(std::max(blocks, 1));
        const size_t n = std::min(size_t(samples), pcm.size());
        // The older sample count has to be read before it is overwritten two lines below. A PCM
        // vector shorter than the frame limits the copy, so nothing is read past its end.
        b.NoteWritten(std::max<uint64_t>(b.nNumSamples, n));
        if (n > 0) std::memcpy(b.pnSamples, pcm.data(), n * sizeof(int32_t));
        b.nNumSamples = uint32_t(n);
        b.nSampleRate = f.OutputSampleRate();
        // The samples are held as 24-bit values even for 16-bit output; WritePair does the
        // narrowing.
        b.nBitWidth = 24;
    };
    // Old labels have to go before the new ones are set, otherwise a buffer this frame does not
    // fill would still be found by its former speaker.
    if (muted)
        ClearDecodeBufferLabels();
    else
        MuteDecodeBuffer();
    if (f.m_bDwnMixActive) {
        // The frame's buffers hold the down-mix in its first channels, labelled by the frame; the
        // LFE stays only when it is kept apart.
        const int channels =
            std::min({f.m_nOutputChannels, CoreAMODEChannels(f.GetLocalAMODE(false)), kNumDecBuffers - 1});
        for (int c = 0; c < channels; ++c) {
            CBufferAudioCh& b = m_DecBuffer[m_nPrmChMap[c]];
            fill(b, f.m_OutputPCM[c]);
            b.SetChMask(f.m_nOutputChMask[c]);
            b.SetLtRtFlag(f.m_bOutputLtRt[c]);
        }
        // In the frame's output the LFE lies directly behind the main channels, at index
        // m_nOutputChannels.
        if (f.GetLocalLFF(false) > 0) {
            fill(m_DecBuffer[m_nLFEChMap], f.m_OutputPCM[f.m_nOutputChannels]);
            m_DecBuffer[m_nLFEChMap].SetChMask(32);
        }
        return;
    }
    const int channels = DecodedChannelCount(f);
    for (int c = 0; c < channels; ++c)
        fill(m_DecBuffer[m_nPrmChMap[c]], f.m_OutputPCM[c]);
    // The LFE buffer is filled even when the core has no LFE, but it is then left unlabelled. That
    // is why PlaceCoreChannels keeps a place for it.
    fill(m_DecBuffer[m_nLFEChMap], f.m_OutputPCM[f.m_nOutputChannels]);
    SetChMaskForDecodedAudioBuffer(f);
}

// The smallest of three limits: what the frame put out, what its layout and XCh channels account
// for, and the buffers besides the LFE's. Layout 9 with one XCh channel allows 5 + 1 = 6. Saving
// and placing both use this count, so they cover the same channels.
int CDecLossyEngine::DecodedChannelCount(const CFrame& f) {
    return std::min({f.m_nOutputChannels, __builtin_popcount(CoreChannelMask(f.m_Hdr.nAMODE)) + f.m_nNumXChCh,
                     kNumDecBuffers - 1});
}

void CDecLossyEngine::SetChMaskForDecodedAudioBuffer(const CFrame& f) {
    const unsigned mask = CoreChannelMask(f.m_Hdr.nAMODE);
    if (f.m_Hdr.nLFF > 0) m_DecBuffer[m_nLFEChMap].SetChMask(32);
    int next = 0;
    const int core = f.m_nOutputChannels - f.m_nNumXChCh;
    // Channels take the layout's bits in rising order, with the LFE bit passed over. Layout 6 has
    // mask 70, so channels 0, 1 and 2 are labelled 2, 4 and 64.
    for (int bit = 0; bit < 7 && next < core && next < kNumDecBuffers - 1; ++bit) {
        if (bit == 5 || (mask & (1u << bit)) == 0) continue;
        m_DecBuffer[m_nPrmChMap[next++]].SetChMask(1u << bit);
    }
    // With XXCh the core's channels carry the frame's labels (its core speakers may differ from
    // the layout's, marked as alternative surrounds); the extension channels behind the core
    // always do.
    const bool xxch = f.m_bXXChPresent && f.m_nXXChStatus <= 4;
    for (int c = xxch ? 0 : core; c < f.m_nOutputChannels && c < kNumDecBuffers - 1; ++c) {
        // A zero label from the frame means it has none to give, and the label set from the layout
        // stays.
        if (f.m_nOutputChMask[c] == 0) continue;
        CBufferAudioCh& b = m_DecBuffer[m_nPrmChMap[c]];
        b.SetChMask(f.m_nOutputChMask[c]);
        b.SetAltSrrdFlag(f.m_bOutputAltSrrd[c]);
    }
    CBufferAudioCh& b0 = m_DecBuffer[m_nPrmChMap[0]];
    CBufferAudioCh& b1 = m_DecBuffer[m_nPrmChMap[1]];
    // Done last, because the XXCh labels above may have replaced the plain front ones; the flag is
    // set only while channels 0 and 1 still carry 2 and 4.
    if (f.m_Hdr.nAMODE == 4 && b0.GetChMaskEnabled() && b0.nChMask == 2 && b1.GetChMaskEnabled() &&
        b1.nChMask == 4) {
        b0.SetLtRtFlag(true);
        b1.SetLtRtFlag(true);
    }
}

// Sizes the buffers for a sample count rounded up to whole blocks, with one block as the minimum
// even for zero or negative counts. The 64-bit sum keeps the rounding from overflowing near the
// top of the int range.
bool CDecLossyEngine::CreateSaveDecodedAudioBuffer(int samples) {
    const int64_t blocks =
        (std::max<int64_t>(samples, 0) + CBufferAudioCh::kBlockSamples - 1) / CBufferAudioCh::kBlockSamples;
    m_nDecBlocks = int(blocks);
    bool ok = true;
    // CreateArray stands before `&& ok` on purpose: a failure in one buffer does not keep the
    // remaining ones from being created.
    for (CBufferAudioCh& b : m_DecBuffer)
        ok = b.CreateArray(std::max(m_nDecBlocks, 1)) && ok;
    return ok;
}

void CDecLossyEngine::ResetPrmChBufferMapping() {
    for (int i = 0; i < 8; ++i)
        m_nPrmChMap[i] = i;
    m_nLFEChMap = kNumDecBuffers - 1;
}

// Assigns the core's channels to chosen buffers and puts the last frame there. The whole request
// is checked before anything changes, so a refusal leaves the old maps in force. An accepted
// placing also holds for later frames until Flush restores the one-to-one maps.
bool CDecLossyEngine::PlaceCoreChannels(const int32_t prm[8], int32_t lfe) {
    if (!m_pCore) return false;
    const CFrame& f = *m_pCore;
    // The core's channels and the XCh channels behind them, as SaveDecodedAudioBuffer writes them.
    const int channels = DecodedChannelCount(f);
    // A core without an LFE still writes its (silent) LFE slot: it keeps its buffer.
    if (f.m_Hdr.nLFF == 0) lfe = m_nLFEChMap;
    // The LFE is checked together with the primaries: two channels sent to one buffer would
    // overwrite each other. Channels beyond those the frame decoded are neither checked nor
    // stored.
    std::vector<int32_t> used(prm, prm + channels);
    used.push_back(lfe);
    for (size_t i = 0; i < used.size(); ++i) {
        if (used[i] < 0 || used[i] >= kNumDecBuffers) return false;
        for (size_t j = 0; j < i; ++j)
            if (used[j] == used[i]) return false;
    }
    std::copy(prm, prm + channels, m_nPrmChMap);
    m_nLFEChMap = lfe;
    // The PCM is copied again from the frame decoder, which still holds it, so this has to happen
    // before the next frame is decoded.
    if (m_bCoreFilled)
        SaveDecodedAudioBuffer(f);
    else
        MuteDecodeBuffer();
    return true;
}

void CDecLossyEngine::ResetChMaskForDecodedAudioBuffer() {
    for (CBufferAudioCh& b : m_DecBuffer)
        b.SetChMask(0);
}

unsigned CDecLossyEngine::BufferMaskOR() const {
    unsigned all = 0;
    for (const CBufferAudioCh& b : m_DecBuffer) {
        unsigned m = 0;
        if (b.GetChMask(m)) all |= m;
    }
    return all;
}

unsigned CDecLossyEngine::DeriveDecChMask() const {
    return BufferMaskOR();
}

// Besides returning the mask it stores it, which keeps the layout as labelled at the time of the
// call, even if the buffers are labelled anew later.
unsigned CDecLossyEngine::DeriveDecChMaskB4DMix() {
    m_nDecChMaskB4DMix = BufferMaskOR();
    return m_nDecChMaskB4DMix;
}

// One common bit is enough for a match, and buffers are tried by index. A mask of several speakers
// therefore gives the first matching buffer, not the lowest speaker. A zero mask never matches,
// and on failure `index` is left unchanged.
bool CDecLossyEngine::GetLLAudioBufferIndexByChMask(unsigned mask, unsigned& index) const {
    for (int i = 0; i < kNumDecBuffers; ++i) {
        unsigned m = 0;
        if (mask != 0 && m_DecBuffer[i].GetChMask(m) && (m & mask) != 0) {
            index = unsigned(i);
            return true;
        }
    }
    return false;
}

CBufferAudioCh* CDecLossyEngine::GetAudioBufferByChMask(unsigned mask) {
    unsigned i = 0;
    return GetLLAudioBufferIndexByChMask(mask, i) ? &m_DecBuffer[i] : nullptr;
}

// Gives the channel's position in the core layout, not its buffer index. Only the lowest bit of
// the mask counts, and a mask containing the LFE is refused. For layout 9 (mask 31) and speaker 8,
// the bits up to 8 are 15, so four channels less one gives index 3.
int CDecLossyEngine::GetPrmChIndexByChMask(unsigned mask) const {
    if (!m_pCore || mask == 0 || (mask & 32u) != 0) return -1;
    const unsigned bit = mask & (0u - mask);                                // the lowest channel of mask
    const unsigned layout = CoreChannelMask(m_pCore->m_Hdr.nAMODE) & 0x5Fu; // bits 0-6, LFE skipped
    if ((layout & bit) == 0) return -1;
    return std::popcount(layout & (bit | (bit - 1))) - 1;
}

// An ordinary surround (8 or 16) rules out the alternative ones. Otherwise 512 or 1024 is enough,
// while 128 or 256 counts only when `rear` is set.
bool CDecLossyEngine::HasAltSrrd(bool rear) const {
    const unsigned all = BufferMaskOR();
    if ((all & (8u | 16u)) != 0) return false;
    if ((all & (512u | 1024u)) != 0) return true;
    return rear && (all & (128u | 256u)) != 0;
}

bool CDecLossyEngine::HasAltSrrdRearOnly() const {
    const unsigned all = BufferMaskOR();
    return (all & (8u | 16u | 512u | 1024u)) == 0 && (all & (128u | 256u)) != 0;
}

unsigned CDecLossyEngine::GetFirstDecChBufferType() const {
    for (const CBufferAudioCh& b : m_DecBuffer)
        if (IsDecChBufferActive(b) && b.nChTypeEnabled != KTL_CHTYPE_NONE) return b.nChTypeEnabled;
    return 0;
}

bool CDecLossyEngine::IsDecChBufferSameType(unsigned type) const {
    // A type outside the known range is not compared with anything and counts as a match.
    if (type < KTL_CHTYPE_CHMASK || type > KTL_CHTYPE_MIXCH) return true;
    for (const CBufferAudioCh& b : m_DecBuffer)
        if (IsDecChBufferActive(b) && b.nChTypeEnabled != KTL_CHTYPE_NONE && b.nChTypeEnabled != type)
            return false;
    return true;
}

// Works the core layout number out of the number of front speakers f and surrounds s. Three fronts
// and two surrounds give 9, two fronts and one surround give 6, two fronts alone give 2. With
// neither fronts nor surrounds the result is false and `amode` stays unchanged.
bool CDecLossyEngine::DeriveAMODEByChMask(unsigned& amode) const {
    const unsigned all = BufferMaskOR();
    const int f = std::popcount(all & 7u);
    int s = std::popcount(all & (8u | 16u | 64u));
    // Alternative surrounds are counted only when no ordinary one is present, so they never add to
    // a regular pair.
    if (s == 0 && HasAltSrrd(true)) s = std::popcount(all & (512u | 1024u));
    int a = 0;
    switch (f) {
    case 3:
        a = 2 * s + 5;
        break;
    case 2:
        a = s > 0 ? 2 * s + 4 : 2;
        break;
    case 1:
        a = 2 * s;
        break;
    default:
        if (s == 0) return false;
        a = 2 * s + 4;
        break;
    }
    // Three labelled surrounds (8, 16 and 64) would lead past the last layout, for example 2 * 3 +
    // 5 = 11, hence the cap at 9.
    amode = unsigned(std::min(a, 9));
    return true;
}

bool CDecLossyEngine::WritePair(CStereo& writer, const CBufferAudioCh& left, const CBufferAudioCh& right,
                                int n, int bits) {
    // The buffers hold 24-bit values; a 16-bit output keeps their top 16 bits (the core has
    // already rounded them there).
    const int shift = 24 - bits;
    const CBufferAudioCh* const source[2] = {&left, &right};
    for (int k = 0; k < 2; ++k) {
        std::vector<int32_t>& out = m_PairScratch[k];
        // Both sides are first filled with n zeros, so a missing or shorter buffer ends in silence
        // and the two sides keep equal length.
        out.assign(size_t(n), 0);
        const CBufferAudioCh& b = *source[k];
        if (b.pnSamples == nullptr) continue;
        const int have = int(std::min<uint32_t>(b.nNumSamples, uint32_t(n)));
        for (int i = 0; i < have; ++i)
            out[size_t(i)] = b.pnSamples[i] >> shift;
    }
    return writer.WriteFile(n, m_PairScratch[0].data(), m_PairScratch[1].data(), bits);
}

// Lists each stereo pair as writer, left channel, right channel. Writer 0 takes the fronts, 1 the
// surrounds, 2 the centre with the LFE, 3 the extension. Where a centre exists it is primary
// channel 0 and the fronts move to 1 and 2. A single surround appears on both sides, as in {1, 3,
// 3} for layout 7.
std::vector<CDecLossyEngine::DecodedPair> CDecLossyEngine::DecodedPairs(int amode, bool lfe, bool extension) {
    std::vector<DecodedPair> pairs;
    if (amode == 0) {
        pairs = {{2, 0, kPairLFE}};
    } else if (amode <= 4) {
        pairs = {{0, 0, 1}};
    } else if (amode == 5) {
        pairs = {{0, 1, 2}, {2, 0, kPairLFE}};
    } else if (amode == 6) {
        pairs = {{0, 0, 1}, {1, 2, 2}};
    } else if (amode == 7) {
        pairs = {{0, 1, 2}, {1, 3, 3}, {2, 0, kPairLFE}};
    } else if (amode == 8) {
        pairs = {{0, 0, 1}, {1, 2, 3}};
    } else {
        pairs = {{0, 1, 2}, {1, 3, 4}, {2, 0, kPairLFE}};
    }
    // Layouts without a centre carry the LFE beside primary channel 4.
    if (lfe && (amode == 1 || amode == 2 || amode == 3 || amode == 4 || amode == 6 || amode == 8))
        pairs.push_back({2, 4, kPairLFE});
    if (extension) pairs.push_back({3, 5, 6});
    return pairs;
}

// Checks the mix the frame is applying as well as the requested mode; either one keeps the
// extension channels from being published.
bool CDecLossyEngine::PublishesExtensionPair() const {
    return m_pCore && m_pCore->m_nNumXChCh > 0 && !m_pCore->m_bDwnMixActive &&
           (m_nDecodeMode & DECMODE_DOWNMIX) == 0;
}

const CBufferAudioCh& CDecLossyEngine::PairBuffer(int ch) const {
    return m_DecBuffer[ch == kPairLFE ? m_nLFEChMap : m_nPrmChMap[ch]];
}

// Writes the pairs that have an open writer, and returns false if none has. A failed write stops
// at once, and pairs written before it remain written.
bool CDecLossyEngine::WriteDecodedAudioBuffer() {
    if (!m_pCore) return false;
    const CFrame& f = *m_pCore;
    const int bits = f.m_nOutputBits == 16 ? 16 : 24;
    // The longest buffer sets the length for all pairs, so the output files stay in step;
    // WritePair pads the shorter ones.
    uint32_t n = 0;
    for (const CBufferAudioCh& b : m_DecBuffer)
        n = std::max(n, b.nNumSamples);
    bool wrote = false;
    for (const DecodedPair& p :
         DecodedPairs(f.GetLocalAMODE(false), f.GetLocalLFF(false) > 0, PublishesExtensionPair())) {
        CStereo& writer = m_Stereo[p.writer];
        if (!writer.IsOpen()) continue;
        if (!WritePair(writer, PairBuffer(p.left), PairBuffer(p.right), int(n), bits)) return false;
        wrote = true;
    }
    return wrote;
}

// Gives one bit per single channel, two to a pair: 1 and 2 front, 4 centre, 8 LFE, 16 and 32
// surround, 64 and 128 extension. A single surround sets both of its bits (layout 7 gives 55),
// because it is written on both sides.
unsigned CDecLossyEngine::GetMonoChannelMask() const {
    if (!m_pCore) return 0;
    const int amode = m_pCore->GetLocalAMODE(false);
    const bool lfe = m_pCore->GetLocalLFF(false) > 0;
    unsigned m = 0;
    if (amode == 0) {
        m = 0x4;
    } else if (amode <= 4) {
        m = lfe ? 11 : 3;
    } else if (amode == 5) {
        m = 7;
    } else if (amode == 6 || amode == 8) {
        m = lfe ? 59 : 51;
    } else if (amode == 7) {
        m = 55;
    } else {
        m = 63;
    }
    if ((GetChannelMask() & 8) != 0) m |= m_pCore->m_nNumXChCh >= 2 ? 0xC0 : 0x40;
    return m;
}

// In lossless mode the engine's own count applies, since the output is then more than the core
// frame's PCM.
int CDecLossyEngine::PairSamples() const {
    if (!m_pCore) return 0;
    return GetDecodeMode(KTLDEC_DMODE_LOSSLESS) ? int(m_nDecodedSamples) : m_pCore->GetNumSamples(true);
}

int CDecLossyEngine::WritePairBytes(unsigned char* out, int n, int left, int right) const {
    // A pair of one channel (a single surround) writes it on both sides; short buffers end in zeros.
    std::vector<int> l(size_t(std::max(n, 0)), 0), r(size_t(std::max(n, 0)), 0);
    const CBufferAudioCh* const source[2] = {&PairBuffer(left), &PairBuffer(right)};
    std::vector<int>* const dest[2] = {&l, &r};
    for (int k = 0; k < 2; ++k) {
        const CBufferAudioCh& b = *source[k];
        if (b.pnSamples == nullptr) continue;
        const int have = int(std::min<uint32_t>(b.nNumSamples, uint32_t(std::max(n, 0))));
        std::copy(b.pnSamples, b.pnSamples + have, dest[k]->begin());
    }
    return WriteDecodedAudioStereoBuffer(out, n, l.data(), r.data());
}

// Fills one byte array per pair and reports in `pairMask` which were written. A null array skips
// its pair. The result is the byte count of the first pair written, not the sum.
int CDecLossyEngine::CreateDecodedAudioBuffer(unsigned char* front, unsigned char* centreLfe,
                                              unsigned char* surround, unsigned char* extension,
                                              unsigned& pairMask, bool limit) {
    pairMask = 0;
    if (!m_pCore) return 0;
    // Limiting changes the buffers in place, so it should be requested once per decoded frame, not
    // for each output call.
    if (limit) LimitandDitherAudioBuffer();
    const int n = PairSamples();
    // Both arrays are indexed by the writer number from DecodedPairs, so the surround comes before
    // the centre pair, unlike in the parameter list. The bits agree with those of ChannelPairMask.
    unsigned char* const out[kNumStereoWriters] = {front, surround, centreLfe, extension};
    static constexpr unsigned kPairBit[kNumStereoWriters] = {1, 4, 2, 8};
    int first = 0;
    for (const DecodedPair& p : DecodedPairs(m_pCore->GetLocalAMODE(false), m_pCore->GetLocalLFF(false) > 0,
                                             PublishesExtensionPair())) {
        if (out[p.writer] == nullptr) continue;
        const int bytes = WritePairBytes(out[p.writer], n, p.left, p.right);
        if (pairMask == 0) first = bytes;
        pairMask |= kPairBit[p.writer];
    }
    return first;
}

// Takes primary channels 0 and 1 as they stand, without looking at the layout.
int CDecLossyEngine::CreateDecodedAudioBuffer(unsigned char* out, bool limit) {
    if (!m_pCore || out == nullptr) return 0;
    if (limit) LimitandDitherAudioBuffer();
    return WritePairBytes(out, PairSamples(), 0, 1);
}

// Gives null for an unknown channel or a map entry outside the buffers, so callers test the
// pointer instead of the index.
CBufferAudioCh* CDecLossyEngine::MappedBuffer(int ch) {
    const int32_t k = ch == kPairLFE ? m_nLFEChMap : (ch >= 0 && ch < 8 ? m_nPrmChMap[ch] : -1);
    return k >= 0 && k < kNumDecBuffers ? &m_DecBuffer[k] : nullptr;
}

// Takes over another frame's description without its audio, which lets GetDecodeHeaderData report
// that frame's channels and rate. State not assigned here stays as this frame decoder had it.
void CDecLossyEngine::CopyHeader(const CFrame& other) {
    if (!m_pCore) m_pCore = std::make_unique<CFrame>();
    CFrame& f = *m_pCore;
    // The frame header up to its CRC, the frame's own time-stamp flag kept.
    const int32_t timef = f.m_Hdr.nTIMEF;
    CCoreFrameHeader& h = f.m_Hdr;
    const CCoreFrameHeader& o = other.m_Hdr;
    h.nFTYPE = o.nFTYPE;
    h.nSHORT = o.nSHORT;
    h.nCPF = o.nCPF;
    h.nNumBlocks = o.nNumBlocks;
    h.nFrameBytes = o.nFrameBytes;
    h.nAMODE = o.nAMODE;
    h.nSFREQ = o.nSFREQ;
    h.nSampleRate = o.nSampleRate;
    h.nRATE = o.nRATE;
    h.nDMIX = o.nDMIX;
    h.nDYNF = o.nDYNF;
    h.nAUXF = o.nAUXF;
    h.nHDCD = o.nHDCD;
    h.nEXT_AUDIO_ID = o.nEXT_AUDIO_ID;
    h.nEXT_AUDIO = o.nEXT_AUDIO;
    h.nASPF = o.nASPF;
    h.nLFF = o.nLFF;
    h.nHFLAG = o.nHFLAG;
    h.nHCRC = o.nHCRC;
    h.nTIMEF = timef;
    // The channel and subframe counts, the extensions present, the samples of a subframe.
    h.nPCHS = o.nPCHS;
    f.m_nNumPrmCh = other.m_nNumPrmCh;
    h.nSUBFS = o.nSUBFS;
    h.nNumSubframes = o.nNumSubframes;
    f.m_bXChPresent = other.m_bXChPresent;
    f.m_bX96Present = other.m_bX96Present;
    f.m_bXBRPresent = other.m_bXBRPresent;
    f.m_nPCMSamples = other.m_nPCMSamples;
    // The XCh layout, its announced and published channel counts (the frame keeps no XCh size).
    f.m_nXChAMODE = other.m_nXChAMODE;
    f.m_nXChChannels = other.m_nXChChannels;
    f.m_nNumXChCh = other.m_nNumXChCh;
}

// Clears the PCM inside the frame decoder; the engine's channel buffers are not touched.
void CDecLossyEngine::ClearDecodedAudioData() {
    if (!m_pCore) return;
    CFrame& f = *m_pCore;
    const int channels = f.m_bDwnMixActive
                             ? CoreAMODEChannels(f.m_DmixCfg.nDwnMixAMODE) + (f.m_Hdr.bES ? 0 : f.m_nNumXChCh)
                             : f.m_Hdr.nPCHS + 1;
    // The sample count is held to the size of the PCM array, and the channel count below to the
    // number of primary channels, so odd header values cannot lead the clearing out of bounds.
    const int n = std::clamp(f.GetNumSamples(false), 0, int(std::size(f.m_PrmCh[0].m_nPCM)));
    for (int c = 0; c < std::clamp(channels, 0, CFrame::kNumPrmCh); ++c)
        std::fill(f.m_PrmCh[c].m_nPCM, f.m_PrmCh[c].m_nPCM + n, 0);
}

// `channels` includes the LFE if the frame has one: 6 means five primaries and the LFE, but six
// primaries when the frame has none.
void CDecLossyEngine::ShiftAudioBufferByOffset(int channels, int offset) {
    const bool lfe = m_pCore && m_pCore->m_Hdr.nLFF > 0;
    const int primaries = std::min(channels - (lfe ? 1 : 0), 8);
    for (int c = 0; c < primaries; ++c)
        if (CBufferAudioCh* b = MappedBuffer(c)) b->ShiftArrayByOffset(offset);
    if (lfe)
        if (CBufferAudioCh* b = MappedBuffer(kPairLFE)) b->ShiftArrayByOffset(offset);
}

void CDecLossyEngine::LimitandDitherAudioBuffer() {
    if (!m_pCore) return;
    const CFrame& f = *m_pCore;
    const int n = f.GetNumSamples(true);
    // Each buffer through the frame's rule with its own generator.
    const auto limit = [&](CBufferAudioCh* b) {
        if (b == nullptr || b->pnSamples == nullptr) return;
        // The generator's state is loaded from the buffer and stored back after the loop. Each
        // channel thus continues its own dither sequence from call to call.
        int32_t state = int32_t(b->nDitherSeed);
        // The allocated size limits the loop, as the frame's sample count may exceed what the
        // buffer can hold.
        const int have = std::min(n, b->nMaxSamples);
        b->NoteWritten(uint64_t(std::max(have, 0)));
        for (int i = 0; i < have; ++i)
            b->pnSamples[i] = f.LimitSample(b->pnSamples[i], state);
        b->nDitherSeed = uint32_t(state);
    };
    for (int c = 0; c < std::min(f.GetLocalPCHS(false), 8); ++c)
        limit(MappedBuffer(c));
    if (f.m_Hdr.nLFF > 0) limit(MappedBuffer(kPairLFE));
}

void CDecLossyEngine::SetDecodeMode(unsigned bits, bool on) {
    if (on) {
        m_nDecodeMode |= bits;
    } else {
        m_nDecodeMode &= ~bits;
    }
}

// `p` must have kNumDecBuffers entries; a null entry skips that buffer.
bool CDecLossyEngine::GetAudioBuffer(CBufferAudioCh** p) const {
    for (int i = 0; i < kNumDecBuffers; ++i)
        if (p[i] != nullptr) *p[i] = m_DecBuffer[i];
    return true;
}

void CDecLossyEngine::MuteDecodeBuffer() {
    for (CBufferAudioCh& b : m_DecBuffer)
        b.Mute();
    ClearDecodeBufferLabels();
}

void CDecLossyEngine::ClearDecodeBufferLabels() {
    // Muting also opens each buffer's new contents to the lossless delay trimming.
    for (CBufferAudioCh& b : m_DecBuffer) {
        if (b.pnSamples != nullptr) b.bDelayHandled = false; // as CBufferAudioCh::Mute does
        b.nChMask = 0;
        b.bLtRtFlag = false;
    }
    // This buffer is outside m_DecBuffer and loses only its label here; its samples are not
    // silenced.
    m_LBRLFEBuffer.nChMask = 0;
}

int CDecLossyEngine::WriteDecodedAudioStereoBuffer(unsigned char* out, int n, int* left, int* right) const {
    return CKTLDecBufferWriter::WriteDecodedAudioStereoBuffer(out, n, left, right, OutputWordLength());
}

int CDecLossyEngine::WriteDecodedAudioMonoBuffer(unsigned char* out, int n, int* values) const {
    return CKTLDecBufferWriter::WriteDecodedAudioMonoBuffer(out, n, values, OutputWordLength());
}

// Reads the down-mix options -d and -v from a command line. The result tells whether the Lt/Rt mix
// was chosen, not whether parsing worked. The four fields at the end are written even if no option
// was found, then with layout 9, no LFE and level 0.
bool CDecLossyEngine::initDownMix(const char* options, CKTLDecConfig* config) {
    if (options == nullptr || config == nullptr) return false;
    char copy[80];
    // The copy gives the tokeniser a string of its own. Text beyond 79 characters is cut off, and
    // the line below ends the string, which strncpy does not do when the source fills the space.
    std::strncpy(copy, options, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    float level = 0.0f;
    int amode = 9, lfe = 0;
    bool ltrt = false;
    for (char* t = gettok(copy); t != nullptr; t = gettok(nullptr)) {
        const size_t len = std::strlen(t);
        // Only the token's own characters are read; a position past its end is no character.
        auto at = [&](size_t i) { return i < len ? t[i] : '\0'; };
        auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
        if (at(0) != '-') continue;
        if (at(1) == 'd' || at(1) == 'D') {
            const int f = digit(at(2));
            const char r4 = at(4);
            int r = digit(r4);
            if (f == 2 && (r4 == 'O' || r4 == 'o' || r4 == 'T' || r4 == 't')) {
                r = 0;
                ltrt = r4 == 'T' || r4 == 't';
            }
            lfe = at(7) == '1' ? 2 : 0;
            // Characters 2, 4 and 7 of the token give fronts, surrounds and LFE. "-d3/2/.1" has f
            // = 3 and r = 2, which gives layout 9 with LFE value 2. "-d2/0" gives layout 2 and
            // "-d2/2" layout 8. A front digit other than 1 or 3 is treated as 2.
            amode = f == 1 ? 2 * r : f == 3 ? 2 * r + 5 : r != 0 ? 2 * r + 4 : 2;
            config->bNoDwnMix = 0;
        } else if (at(1) == 'v' || at(1) == 'V') {
            level = std::strtof(t + 2, nullptr);
        }
    }
    config->rDwnMixAttendB = level;
    config->nDwnMixAMODE = amode;
    config->nDwnMixLFE = lfe;
    config->bLtRtDwnMix = ltrt;
    return ltrt;
}

// Replaces a word already held; it does not lengthen the frame. The guard cannot be reached: with
// four words and the guard, indexes 0 to 3 are valid. The empty test comes first because size() -
// 1 would wrap round to a huge value.
bool CDecLossyEngine::AddWord2DecBuffer(unsigned index, unsigned word) {
    if (m_CoreWords.empty() || index >= m_CoreWords.size() - 1) return false;
    m_CoreWords[index] = word;
    return true;
}

// Has the same index limits as AddWord2DecBuffer; on failure `word` keeps its former value.
bool CDecLossyEngine::GetWordFromDecBuffer(unsigned index, unsigned& word) const {
    if (m_CoreWords.empty() || index >= m_CoreWords.size() - 1) return false;
    word = m_CoreWords[index];
    return true;
}
