// CFrame's frame driver: the subframe loop of one core frame (or one subframe of it in 512-sample
// mode), the synthesis set-up for the path in force, the frame's output PCM, the flush and the
// stream-verify report. Of the extensions inside the core frame XCh, XXCH and X96 are decoded:
// the XCh and XXCH channels are read after each core subframe and synthesised with the core's,
// X96 (core/FrameX96.cpp) adds its bands and the frame is synthesised with 64 bands. A frame
// announcing another extension is decoded as its core alone, and in stream-verify mode that
// extension is reported as not decodable. An XBR component of the extension substream,
// registered for the frame, adds its residuals to each subframe's subbands, or to the X96 bands
// when X96 is decoded (core/FrameXBR.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/CoreReport.h"
#include "core/Frame.h"

void CFrame::SetUpSynthesis(bool floatingPoint) {
    const bool band64 = Band64();
    const int width = GetDecodeMode(DECMODE_LOSSLESS) ? 24 : 32;
    // Windows and transforms are rebuilt when the band count, the path or the width changes.
    const bool changed = (band64 ? m_bQMFInitialized : m_bQMF96kInitialized) ||
                         m_bBuiltFloat != floatingPoint || m_nFixedWidth != width;
    if (changed && (m_bQMFInitialized || m_bQMF96kInitialized)) flush();
    m_nFixedWidth = width;
    m_bBuiltFloat = floatingPoint;
    if (band64 && !m_bQMF96kInitialized)
        floatingPoint ? InitializeQMF96k_FastFloat() : InitializeQMF96k_FastFixed();
    if (!band64 && !m_bQMFInitialized) floatingPoint ? InitializeQMF_FastFloat() : InitializeQMF_FastFixed();
}

int CFrame::GetNumSamples(bool wholeFrame) const {
    if (GetDecodeMode(DECMODE_512_SUBFRAME) && m_Sub.nSubframeSamples != 0) return m_Sub.nSubframeSamples;
    if (m_bLengthHeld) return m_nOutputSamplesPerSubframe;
    return OutputSamples() * (wholeFrame ? m_Hdr.nNumSubframes : 1);
}

void CFrame::PrepareNextSubFrame() {
    m_LFECh.UpdateInterpolationHistory();
    if (m_nCoreStatus == 0) {
        m_nBandSamples = 0;
        m_nPCMSamples = 0;
    }
}

int CFrame::DecodeFrameBuffer(int frameNumber, int& x96Retry) {
    const bool subframeMode = GetDecodeMode(DECMODE_512_SUBFRAME);
    const bool dmix = DownMixApplies();
    if (!subframeMode || m_nRemainingSamples <= 0 || m_nNextSubframe >= m_Hdr.nNumSubframes) {
        StartFrame(x96Retry);
        if (m_bX96Fatal) {
            // X96 was lost for too long: the stream cannot be decoded on, and no later call
            // continues this frame.
            m_nOutputSubframes = 0;
            m_nRemainingSamples = 0;
            return 5;
        }
        // An unusable XBR header in stream-verify mode ends the frame here, to be reported.
        if (m_bXBRPresent && m_nXBRStatus > 4) {
            m_nRemainingSamples = 0;
            return m_nCoreStatus;
        }
        if (m_Hdr.nAUXF == 1) PeekAUXInfo(nullptr);
        if (frameNumber < 2 && m_Hdr.nAMODE == 1) m_DmixCfg.nDualMonoSel = 2;
        // A layout the configured down-mix cannot take fails the frame: its output is silence.
        if (dmix && InitCoreDwnMixCoeffs(m_Hdr.nAMODE, m_Hdr.nLFF) == 0) {
            m_nCoreStatus = 5;
            m_bDwnMixActive = false;
        }
        if (m_bBCastMetadataEnabled) {
            FlushBCastRev2AUX();
            m_bRev2AUXPeeked = false;
            PeekRev2AUXInfo(nullptr);
        }
    }
    const bool floatingPoint = !GetDecodeMode(DECMODE_LOSSLESS) && !GetDecodeMode(DECMODE_FIXED_POINT);
    SetUpSynthesis(floatingPoint);
    const int last = subframeMode ? std::min(m_nNextSubframe + 1, m_Hdr.nNumSubframes) : m_Hdr.nNumSubframes;
    for (int k = m_nNextSubframe; k < last; ++k) {
        PrepareNextSubFrame();
        // More than four soft errors make the subframe unusable: the status stays within 0-5.
        if (m_nCoreStatus == 0) m_nCoreStatus = std::min(UnpackSubFrame(k), 5);
        // The broadcast DRC codes run over every subsubframe of every subframe, and the count of
        // subsubframes comes with the first subframe's side information, after the chunk was
        // first read at the frame's start: the chunk is read again now that it is known.
        if (k == 0 && m_nCoreStatus <= 4 && m_bBCastMetadataEnabled && m_bRev2AUXFound) UnpackRev2AUX();
        if (m_nCoreStatus <= 4) {
            if (m_bXChPresent && m_nXChStatus <= 4) {
                m_nXChStatus = std::min(m_nXChStatus + UnpackXChSubFrame(k, KTL_STREAM_XCH), 5);
            } else if (m_bXXChPresent && m_nXXChStatus <= 4) {
                m_nXXChStatus = std::min(m_nXXChStatus + m_XXCh.UnpackXXChSubFrame(k), 5);
                if (m_nXXChStatus == 5) m_XXCh.Reset();
            }
            AssembleSubbands();
        }
        ErrorHandling(k, frameNumber);
        // X96 fills its bands first: XBR residuals of a frame with X96 land on them.
        DecodeX96SubFrame(k);
        DecodeXBRSubframe(k, frameNumber);
        if (!ReconstructPCM(floatingPoint)) {
            m_nCoreStatus = 5;
            ErrorHandling(k, frameNumber);
        }
        PostProcessing();
        SaveSubframe(subframeMode ? 0 : k);
        if (dmix) ControlDownMix(subframeMode ? 0 : k);
        m_nRemainingSamples -= m_Sub.nSubframeSamples;
        m_nNextSubframe = k + 1;
    }
    if (m_nNextSubframe >= m_Hdr.nNumSubframes) {
        UnpackOptionalInfo();
        if (m_bProgressReport) PrintProgress();
        if (!subframeMode) HoldToHeaderLength();
    }
    return m_nCoreStatus;
}

void CFrame::HoldToHeaderLength() {
    const int expected = m_Hdr.nNumBlocks * 32 * (Band64() ? 2 : 1);
    const int got = m_nOutputSamplesPerSubframe * m_nOutputSubframes;
    if (got == expected || m_nOutputSubframes == 0) return;
    m_nUnheldSamples = got;
    m_nCoreStatus = 5;
    for (int c = 0; c <= m_nOutputChannels && c < int(std::size(m_OutputPCM)); ++c)
        m_OutputPCM[c].assign(size_t(expected), 0);
    m_nOutputSubframes = 1;
    m_nOutputSamplesPerSubframe = expected;
    m_bLengthHeld = true;
}

void CFrame::PrintProgress() const {
    // The core from the frame's start to where its reader stands (after the optional
    // information), XCh from its saved position (words read since its start), the other
    // extensions by the sizes their headers give.
    const auto wordsRead = [this](KTL_StreamTypes type) {
        CFrameBuffer r = m_FrameBuffer;
        r.LoadStreamPtrs(type);
        return CFrameBuffer::WordCount(&r);
    };
    const auto words = [](int64_t bytes) { return int((bytes + 3) / 4); };
    // The line as "<label>%d " for each part would print it, formatted by hand into one text and
    // reported as one message: it comes every frame.
    static constexpr std::string_view kEnd = "words unpacked\r";
    char text[5 * (16 + corereport::kDecimalChars) + kEnd.size()];
    char* end = text;
    const auto say = [&end](std::string_view label, int count) {
        end = std::copy(label.begin(), label.end(), end);
        end = corereport::PutDecimal(end, count);
        *end++ = ' ';
    };
    say("Core: ", int((m_FrameBuffer.BitsFromFrameStart() + 31) / 32));
    if (GetDecodeMode(DECMODE_X96) && m_nX96Status == 0) {
        const CKTLDecX96kEngine& x96 = m_X96Engine;
        int64_t bytes = x96.m_bInCore ? x96.m_nFsize : x96.m_nHeaderBytes;
        for (int k = 0; !x96.m_bInCore && k < x96.m_nNumChSets; ++k)
            bytes += x96.m_nChSetBytes[k];
        say(", X96k: ", words(bytes));
    }
    if (m_bXChPresent && m_nXChStatus == 0) say(", XCh: ", wordsRead(KTL_STREAM_XCH));
    if (m_bXXChPresent && m_XXCh.NumChSets() > 0) say(", XXCh: ", words(m_XXCh.GetFSIZE()));
    if (m_bXBRPresent && m_pXBR) {
        int64_t bytes = m_pXBR->m_nHeaderBytes;
        for (int k = 0; k < m_pXBR->m_nNumChSets; ++k)
            bytes += m_pXBR->m_nChSetBytes[size_t(k)];
        say(", XBR: ", words(bytes));
    }
    end = std::copy(kEnd.begin(), kEnd.end(), end);
    corereport::Put(std::string_view(text, size_t(end - text)));
    // The line is written whole as before, but standard output is flushed at most once a second:
    // a flush per frame was a system call per frame on the decoder's hot path. Everything
    // printed still arrives, in order, by the next flush or at exit.
    const auto now = std::chrono::steady_clock::now();
    if (!m_bProgressFlushed || now - m_ProgressFlushedAt >= std::chrono::seconds(1)) {
        corereport::Flush();
        m_bProgressFlushed = true;
        m_ProgressFlushedAt = now;
    }
}

int CFrame::DecodeCoreFrame(int frameNumber, int& x96Retry) {
    const bool midFrame =
        GetDecodeMode(DECMODE_512_SUBFRAME) && m_nRemainingSamples > 0 &&
        m_nNextSubframe < m_Hdr.nNumSubframes && m_FrameBuffer.FrameWords() == m_pnFrameStartWords &&
        m_FrameBuffer.FrameWordCount() == m_nFrameStartWordCount && m_nHandedFrames == m_nFrameStartHanded;
    if (!midFrame) {
        // A frame left unfinished (its caller handed over new words) is abandoned here, and with
        // it every reader its extensions set up over the old words.
        m_nNextSubframe = 0;
        m_nRemainingSamples = 0;
        m_pnFrameStartWords = m_FrameBuffer.FrameWords();
        m_nFrameStartWordCount = m_FrameBuffer.FrameWordCount();
        m_nFrameStartHanded = m_nHandedFrames;
        m_bLengthHeld = false;
        m_nCoreStatus = UnpackHeader();
        if (m_nCoreStatus > 4) {
            // Components registered for this frame are dropped with it.
            for (int t = KTL_STREAM_X96K; t <= KTL_STREAM_XXCH; ++t)
                SetExtSubStreamComponent(KTL_StreamTypes(t), nullptr, 0);
            ErrorHandling(0, frameNumber);
            m_nNextSubframe = 0;
            m_nRemainingSamples = 0;
            m_nOutputSubframes = 0;
            return m_nCoreStatus;
        }
    }
    return DecodeFrameBuffer(frameNumber, x96Retry);
}

void CFrame::StartFrame(int& x96Retry) {
    m_nNextSubframe = 0;
    m_nErrorMask = 0;
    m_Sub.bADPCMUsed = false;
    m_nOutputSubframes = 0;
    m_FrameBuffer.SaveStreamPtrs(KTL_STREAM_CORE);
    // XCh (id 0), X96 (2) and XXCH (6) are the core extensions there are; any other id is unknown:
    // the frame's core is decoded alone and the verify report names the id.
    const bool announced = m_Hdr.nEXT_AUDIO == 1 && !GetDecodeMode(DECMODE_CORE_ONLY);
    m_bExtensionAnnounced =
        announced && m_Hdr.nEXT_AUDIO_ID != 0 && m_Hdr.nEXT_AUDIO_ID != 2 && m_Hdr.nEXT_AUDIO_ID != 6;
    m_nRemainingSamples = 32 * m_Hdr.nNumBlocks;
    m_bXChPresent = false;
    m_nXChAMODE = 0;
    m_nXChStatus = 5;
    m_nNumXChCh = 0;
    m_bXXChPresent = false;
    m_nXXChStatus = 5;
    m_bExtMissing = false;
    SetDecodeMode(DECMODE_XXCH_SETS_MANAGED, false);
    if (announced && m_Hdr.nEXT_AUDIO_ID == 0) FindXCh();
    FindXXCh(announced);
    m_pnExtComponent[KTL_STREAM_XXCH] = nullptr; // a registered component serves one frame
    m_nExtComponentWords[KTL_STREAM_XXCH] = 0;
    // X96 counts the channels XCh or XXCH put in use; XBR may land on the X96 bands.
    ResolveX96(x96Retry);
    FindXBR();
}

void CFrame::FindXCh() {
    const int64_t blocks = int64_t(m_Hdr.nNumBlocks) * 32;
    const int bitRate = blocks > 0 ? int(int64_t(m_Hdr.nFrameBytes) * 8 * m_Hdr.nSampleRate / blocks) : 0;
    int found = 0;
    m_FrameBuffer.SearchXChSync(kXChSync, m_Hdr.nFrameBytes, bitRate, found);
    if (found == 0) {
        m_nErrorMask |= 1;
        m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
        return;
    }
    m_bXChPresent = true;
    m_nXChStatus = UnpackXChHeader(0, KTL_STREAM_XCH) <= 4 ? 0 : 5;
    // A down-mix to a layout no larger than the core's has no use for the extra channels.
    if (GetDecodeMode(DECMODE_DOWNMIX) && m_Hdr.nAMODE >= m_DmixCfg.nDwnMixAMODE) m_nXChStatus = 5;
    m_nNumXChCh = m_nXChStatus == 0 ? m_nXChChannels : 0;
    m_FrameBuffer.LoadStreamPtrs(KTL_STREAM_CORE);
}

void CFrame::SaveSubframe(int block) {
    const int n = std::min(OutputSamples(), 2048);
    const int chans = std::min(ChannelsInUse(), kNumPrmCh);
    const size_t at = size_t(block) * size_t(n);
    const bool keep = m_FrameBuffer.m_bInSync && m_nCoreStatus <= 4;
    for (int c = 0; c <= chans; ++c) {
        std::vector<int32_t>& out = m_OutputPCM[c];
        if (out.size() < at + size_t(n)) out.resize(at + size_t(n), 0);
        const int* src = c < chans ? m_PrmCh[c].m_nPCM : m_LFECh.m_nOutput;
        const bool lfe = c == chans;
        if (keep && (!lfe || m_Hdr.nLFF > 0))
            std::memcpy(out.data() + at, src, sizeof(int32_t) * size_t(n));
        else
            std::fill(out.begin() + ptrdiff_t(at), out.begin() + ptrdiff_t(at + size_t(n)), 0);
    }
    m_nOutputChannels = chans;
    m_nOutputSubframes = std::max(m_nOutputSubframes, block + 1);
    m_nOutputSamplesPerSubframe = n;
    LabelOutputBuffers();
}

bool CFrame::DownMixApplies() const {
    return !GetDecodeMode(DECMODE_LOSSLESS) || GetDecodeMode(DECMODE_LOSSLESS_MISSING) ||
           GetDecodeMode(DECMODE_LOSSLESS_EMB_DMIX);
}

int CFrame::UnpackOptionalInfo() {
    CFrameBuffer& r = m_FrameBuffer;
    if (m_Hdr.nTIMEF == 1) {
        m_nTimeStamp = int32_t(r.ExtractBits(32));
        corereport::Say("Time stamp: %d\n", m_nTimeStamp);
    }
    m_nAUXCT = 0;
    if (m_Hdr.nAUXF == 1) {
        m_nAUXCT = int(r.ExtractBits(6));
        if (m_nAUXCT == 0) corereport::Say("ERROR: AUXCT=%d\n out of [1,63].", 0);
    }
    for (int i = 0; i < m_nAUXCT; ++i)
        m_nAuxBytes[i] = uint8_t(r.ExtractBits(8));
    m_nDCRC = m_Hdr.nCPF == 1 && (m_Hdr.nDMIX == 1 || m_Hdr.nDYNF == 1) ? int(r.ExtractBits(16)) : 0;
    return 1;
}

void CFrame::DeleteQMFCoeffArrays() {
    m_pFixDCT32.reset();
    m_pFixDCT64.reset();
    for (int c = 0; c < kNumPrmCh; ++c) {
        m_PrmCh[c].m_pFixDCT32 = nullptr;
        m_PrmCh[c].m_pFixDCT64 = nullptr;
    }
    m_pQMFWindowFloat[0].reset();
    m_pQMFWindowFloat[1].reset();
    m_pQMFWindowFixed[0].reset();
    m_pQMFWindowFixed[1].reset();
    m_pQMF96kWindowFloat.reset();
    m_pQMF96kWindowFixed.reset();
}

void CFrame::flush() {
    m_bLengthHeld = false;
    m_bQMFInitialized = false;
    m_bQMF96kInitialized = false;
    DeleteQMFCoeffArrays();
    for (int c = 0; c < kNumPrmCh; ++c)
        m_PrmCh[c].empty();
    m_LFECh.empty();
    m_nNextSubframe = 0;
    m_nRemainingSamples = 0;
    m_Sub.nSubframeSamples = 0;
    m_nOutputSubframes = 0;
    std::fill(m_nOutputChMask, m_nOutputChMask + kNumPrmCh + 1, 0u);
    std::fill(m_bOutputLtRt, m_bOutputLtRt + kNumPrmCh + 1, false);
    std::fill(m_bOutputAltSrrd, m_bOutputAltSrrd + kNumPrmCh + 1, false);
    m_bDwnMixMtrxBuilt = false;
    m_bPrevDwnMixStored = false;
    m_bDynDmixConverted = false;
    m_nDecChMaskB4DMix = 0;
    m_bAnalogLevelApplied = false;
    m_nDwnMixLimiterMode = 1;
    m_bRev2AUXPeeked = false;
    m_bRev2AUXFound = false;
    FlushBCastRev2AUX();
    SetDecodeMode(DECMODE_LOSSLESS_RESYNC, false);
    m_XXCh.Reset();
}

bool CFrame::DecodedWithErrors() const {
    return (m_nCoreStatus >= 1 && m_nCoreStatus <= 4) || (m_bXChPresent && m_nXChStatus >= 1) ||
           (m_bXXChPresent && m_nXXChStatus >= 1) || (m_bX96Present && m_nX96Status >= 1) || m_bX96Missing ||
           (m_bXBRPresent && m_nXBRStatus >= 1) || m_nErrorMask != 0 || m_bExtMissing;
}

bool CFrame::HandleStreamVerifyError(int frameNumber) {
    if (!GetDecodeMode(DECMODE_STREAM_VERIFY)) return false;
    if (m_nCoreStatus >= 1) {
        corereport::Say("Error found in Core for frame %d.\n", frameNumber);
        return true;
    }
    if (m_bXChPresent && m_nXChStatus >= 1) {
        corereport::Say("Error found in XCH extension for frame %d.\n", frameNumber);
        return true;
    }
    if (m_bXXChPresent && m_nXXChStatus >= 1) {
        corereport::Say("Error found in XXCH extension for frame %d.\n", frameNumber);
        return true;
    }
    if ((m_bX96Present && m_nX96Status >= 1) || m_bX96Missing) {
        corereport::Say("Error found in X96 extension for frame %d.\n", frameNumber);
        return true;
    }
    if (m_bXBRPresent && m_nXBRStatus >= 1) {
        corereport::Say("Error found in XBR extension for frame %d.\n", frameNumber);
        return true;
    }
    if (m_nErrorMask != 0) {
        corereport::Say("Error found in Core for frame %d.\n", frameNumber);
        if (m_nErrorMask & 1) corereport::Say("Error found in XCH extension for frame %d.\n", frameNumber);
        if (m_nErrorMask & 2) corereport::Say("Error found in XXCH extension for frame %d.\n", frameNumber);
        return true;
    }
    // An extension-substream XXCH component whose header failed: the frame decodes without it,
    // and the failure is the stream's.
    if (m_bExtMissing) {
        corereport::Say("Error found in XXCH extension for frame %d.\n", frameNumber);
        return true;
    }
    if (m_bExtensionAnnounced) {
        corereport::Say("Frame %d announces a core extension of unknown id (EXT_AUDIO_ID %d); the core is "
                        "decoded without it.\n",
                        frameNumber, m_Hdr.nEXT_AUDIO_ID);
        return true;
    }
    return false;
}
