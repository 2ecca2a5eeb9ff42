// Seeking: the stream input's seeks by table for lossless streams and containers, by frame size
// for the other stream files, and by timecode or sample position in a container; each positions
// the input and flushes, primes and places the stream decoder that owns it. The decoder's side:
// its seekability, the frames that prime a lossy decode and where its output stands after a seek.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "decoder/engine/DecReport.h"
#include "decoder/frontend/DecStream.h"
#include "timecode/TCmath.h"

namespace {

// The stream modes of a decode of the core alone.
constexpr unsigned kCoreAloneModes = KTLDEC_SMODE_CORE_ONLY | KTLDEC_SMODE_CORE_SUBSTREAM_ONLY |
                                     KTLDEC_SMODE_ANY_CORE_ONLY | KTLDEC_SMODE_ANY_CORE_SUBSTREAM_ONLY;

// The decode gives the lossless extension's output: the stream has it and is not decoded for
// its core alone (the core of a lossless stream decoded alone is lossy).

bool DecodesLossless(const CKTLDecStream& s) {
    return s.LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !s.GetDecStreamMode(kCoreAloneModes);
}

} // namespace

bool CKTLDecStream::IsSeekable() const {
    if (m_Input.ReadingFromMemory()) return false;
    // A raw lossless stream file without table still seeks by its frame distance.
    if (LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS))
        return m_Input.HasSeekTable() || m_Input.IsRawFile();
    return LossyEngine().IsSeekable();
}

bool CKTLDecStream::KTLSeekDecoder(int mode, int& value) {
    int ms = 0, frame = 0;
    return m_Input.KTLSeekDecoder(mode, value, ms, frame);
}

bool CKTLDecLLInput::KTLSeekDecoder(int mode, int& value, int& ms, int& frame) {
    if (m_pDecStream == nullptr || !m_pDecStream->IsSeekable()) return false;
    CKTLDecStream& dec = *m_pDecStream;
    ms = 0;
    const bool compact = (m_nStreamMode & KTLDEC_SMODE_COMPACT_LL) != 0;
    if (!IsContainer() && !(dec.LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && HasSeekTable()))
        return KTLSeekLossy(mode, value, ms, frame);
    // A compact stream's frame duration comes from its frames.
    if (compact && m_dLLFrameDuration <= 0.0) {
        if (!dec.LearnFirstFrame()) return false;
        m_dLLFrameDuration = dec.LossyFrameDuration();
    }
    long long pos = 0;
    int reached = 0;
    if (!KTLIndexSeekTable(mode, value, pos, reached)) return false;
    const long long before = Tell();
    // How the landing is primed depends on what the stream's frames carry (a core beneath the
    // lossless data, X96): a seek before any frame was read reads the first one to learn it.
    if (!dec.m_bHaveAsset && dec.m_Frame.coreWords.empty()) dec.LearnFirstFrame();
    // The next frame is read where the table says it starts; the search stays in sync.
    if (!KTL_FileSetPos(pos)) return false;
    dec.Flush();
    // A lossy decode (a core in a container, or the core of a lossless stream decoded alone)
    // is primed by the frames before the landing; PreRollFrames declines a lossless decode. A
    // table with an entry every few frames gives the entry at or before the first primer: the
    // frames from there prime. A stream that cannot give them fails the seek.
    const unsigned primers =
        reached > 1 ? dec.PreRollFrames(static_cast<unsigned long long>(reached - 1)) : 0;
    if (primers > 0) {
        long long prePos = 0;
        int preReached = 0;
        if (!KTLIndexSeekTable(1, reached - static_cast<int>(primers), prePos, preReached) ||
            preReached < 1 || preReached >= reached || !KTL_FileSetPos(prePos) ||
            !dec.PreRoll(static_cast<unsigned>(reached - preReached), reached) || !KTL_FileSetPos(pos)) {
            KTL_FileSetPos(before);
            return false;
        }
    }
    const double d = compact ? m_dLLFrameDuration : ContainerFrameDuration();
    frame = reached;
    ms = static_cast<int>(d * double(reached - 1) * 1000.0);
    value = mode == 1 ? reached : ms;
    dec.NoteSeekLanding(reached > 1 ? static_cast<unsigned long long>(reached - 1) : 0);
    return true;
}

double CKTLDecStream::LossyFrameDuration() const {
    unsigned rate = 0;
    if (m_bHaveAsset)
        rate = m_Asset.nuMaxSampleRate;
    else if (LossyEngine().CoreFrame() != nullptr)
        rate = unsigned(LossyEngine().CoreFrame()->m_Hdr.nSampleRate);
    // Before the first decode only the frame's header was read.
    if (rate == 0) rate = m_nFirstCoreRate;
    if (rate == 0 || m_nSamplesPerFrame == 0) return 0.0;
    return double(m_nSamplesPerFrame) / double(rate);
}

bool CKTLDecStream::LearnFirstFrame() {
    if (m_Search.FirstFramePos() >= 0) return true;
    const long long before = m_Input.Tell();
    if (KTLFillSingleFrame(false)) return true;
    m_Input.KTL_FileSetPos(before);
    return false;
}

bool CKTLDecLLInput::KTLSeekLossy(int mode, int& value, int& ms, int& frame) {
    if (m_pDecStream == nullptr || ReadingFromMemory() || m_pFile == nullptr) return false;
    CKTLDecStream& dec = *m_pDecStream;
    const long long before = Tell();
    // Before the first frame one frame is read to learn the frame size and where frames start.
    if (!dec.LearnFirstFrame()) return false;
    const auto refuse = [&]() {
        KTL_FileSetPos(before);
        return false;
    };
    if (dec.LossyEngine().GetDecodeMode(KTLDEC_DMODE_LOSSLESS) && !IsRawFile()) return refuse();
    const double d = dec.LossyFrameDuration();
    const unsigned long long c = dec.m_Search.FrameSize();
    const long long first = dec.m_Search.FirstFramePos();
    struct stat info {};
    if (d <= 0.0 || c == 0 || first < 0 || stat(m_strFileName.c_str(), &info) != 0) return refuse();
    const unsigned long long size = static_cast<unsigned long long>(info.st_size);
    const unsigned long long frames = size > static_cast<unsigned long long>(first) ? (size - first) / c : 0;
    unsigned long long k = 0;
    if (mode == 1) {
        if (value > 0 && frames < static_cast<unsigned long long>(value)) return refuse();
        k = value < 1 ? 0 : static_cast<unsigned long long>(value - 1);
        value = static_cast<int>(k + 1);
        ms = static_cast<int>(double(k) * d * 1000.0);
    } else {
        if (value < 0 || static_cast<unsigned long long>(double(frames) * 1000.0 * d) <
                             static_cast<unsigned long long>(value))
            return refuse();
        k = static_cast<unsigned long long>(double(value) / 1000.0 / d);
        // The end of the last frame is no frame's start.
        if (k >= frames) return refuse();
        value = ms = static_cast<int>(double(k) * d * 1000.0);
    }
    if (!KTL_FileSetPos(first + static_cast<long long>(c * k))) return refuse();
    // The whole decoder starts again at the landing, as after a container's seek: every
    // substream's engines and the start-up resynchronisation.
    dec.Flush();
    // The frames before the landing prime the decoder's history; a stream that cannot give
    // them fails the seek.
    const unsigned primers = dec.PreRollFrames(k);
    if (primers > 0 && (!KTL_FileSetPos(first + static_cast<long long>(c * (k - primers))) ||
                        !dec.PreRoll(primers, static_cast<int>(k + 1)) ||
                        !KTL_FileSetPos(first + static_cast<long long>(c * k))))
        return refuse();
    dec.LossyEngine().m_nFrameCounter = static_cast<uint32_t>(k);
    frame = static_cast<int>(k);
    dec.NoteSeekLanding(k);
    return true;
}

unsigned CKTLDecStream::PreRollFrames(unsigned long long landing) const {
    // A lossy decoder starting at a frame lacks the history of the frames before it: the core's
    // prediction, whose error dies away over several thousand samples, and the synthesis filter
    // bank; the low-bit-rate decoder's transform overlap. kSeekPreRollSamples of the frames
    // before the landing are decoded first and not output. Sub-frame and mixed-piece deliveries
    // take frames in pieces, a lossless decode without a core is exact from any frame and a
    // parse decodes no audio: none of them is primed. A lossless decode over a core is: its
    // residuals complete the core's decode, which must be the whole decode's there.
    if (LossyEngine().GetDecodeMode(KTLDEC_DMODE_PARSE_ONLY)) return 0;
    // The decode draws X96's noise for blank bands: X96 above a core that no lossless data
    // complete (beneath them X96 is skipped) and that is not decoded alone.
    const auto drawsX96Noise = [&]() {
        if (DecodesLossless(*this) || GetDecStreamMode(kCoreAloneModes)) return false;
        if (m_bHaveAsset && m_Asset.IsCompTypeIncluded(KTL_EXSUBSTREAM_X96)) return true;
        const CFrame* core = LossyEngine().CoreFrame();
        if (core != nullptr && core->m_bX96Present) return true;
        // A frame read but not decoded: its header's EXT_AUDIO (bit 83) with EXT_AUDIO_ID 2
        // (bits 80 to 82) announces X96.
        if (m_Frame.coreWords.size() < 3) return false;
        const uint32_t w = m_Frame.coreWords[2];
        return (w >> 12 & 1u) != 0 && (w >> 13 & 7u) == 2;
    };
    if (DecodesLossless(*this) && m_bHaveAsset && m_Asset.nuCodingMode == KTL_CODING_MODE_LOSSLESS) return 0;
    unsigned long long spf = m_nSamplesPerFrame;
    const CKTLHDFile* file = m_Input.m_pHDFile.get();
    const CKTLHDAudioPresMetaHdr* pres = file != nullptr ? file->GetAudioPresHdr(0) : nullptr;
    if (m_Input.IsContainer() && pres != nullptr && pres->nSamplesPerFrame != 0) spf = pres->nSamplesPerFrame;
    if (SubFrameModeOn() || MixPieceModeOn() || spf == 0) return 0;
    // X96's noise in its blank bands comes from generators that every earlier frame drew from,
    // as many times as its blank bands asked: only a decode from the stream's first frame gives
    // the whole decode's noise.
    if (drawsX96Noise()) return static_cast<unsigned>(std::min<unsigned long long>(landing, UINT_MAX));
    const unsigned long long frames = (kSeekPreRollSamples + spf - 1) / spf;
    return static_cast<unsigned>(std::min(frames, landing));
}

bool CKTLDecStream::PreRoll(unsigned frames, int landing) {
    // The primers are not the decode's frames: the count of decoded frames, the core's frame
    // counter, the frame error flag and the start-up resynchronisation (its state and retries)
    // stand afterwards as the seek left them before the first primer.
    const uint32_t decoded = m_nFramesDecoded;
    const uint32_t counter = LossyEngine().m_nFrameCounter;
    const bool frameError = bFrameErrorFlag;
    const bool startUp = m_bStartUpResync;
    const int retries = m_nResyncRetriesLeft;
    const unsigned skipped = m_nStartUpSkipped;
    unsigned done = 0;
    while (done < frames && KTLDecodeFrame())
        ++done;
    m_nFramesDecoded = decoded;
    LossyEngine().m_nFrameCounter = counter;
    bFrameErrorFlag = frameError;
    m_bStartUpResync = startUp;
    m_nResyncRetriesLeft = retries;
    m_nStartUpSkipped = skipped;
    // For the output the landing is a resynchronisation, as the flush before these frames made it.
    m_bPendingReSync = true;
    if (done < frames) {
        decreport::Say(
            "Seek to frame #%d fails: the stream ends before the %u frames before it that prime the decoder "
            "are decoded (%u were).\n",
            landing, frames, done);
        return false;
    }
    return true;
}

void CKTLDecStream::NoteSeekLanding(unsigned long long frameIndex) {
    unsigned long long spf = m_nSamplesPerFrame;
    unsigned rate = m_bHaveAsset ? m_Asset.nuMaxSampleRate
                    : LossyEngine().CoreFrame() != nullptr
                        ? unsigned(LossyEngine().CoreFrame()->m_Hdr.nSampleRate)
                        : 0u;
    const CKTLHDFile* file = m_Input.m_pHDFile.get();
    const CKTLHDAudioPresMetaHdr* pres = file != nullptr ? file->GetAudioPresHdr(0) : nullptr;
    if (m_Input.IsContainer() && pres != nullptr && pres->nSamplesPerFrame != 0 &&
        pres->nMaxSampleRate != 0) {
        spf = pres->nSamplesPerFrame;
        rate = pres->nMaxSampleRate;
    }
    m_bSeekLanded = spf != 0 && rate != 0;
    m_nSeekLandingSamples = frameIndex * spf;
    m_nSeekLandingRate = rate;
}

void CKTLDecStream::ApplySeekLanding() {
    if (!m_bSeekLanded) return;
    m_bSeekLanded = false;
    CKTLDecEngine* first = GetFirstActiveAsset();
    if (first == nullptr) return;
    // Each buffer counts its stream position in its own samples: the landing at its rate.
    for (CBufferAudioCh& b : first->m_pLossyEngine->m_DecBuffer) {
        const int rate = b.GetSampleRate(false);
        b.nStreamPos = rate <= 0 || unsigned(rate) == m_nSeekLandingRate
                           ? m_nSeekLandingSamples
                           : static_cast<uint64_t>(std::llround(double(m_nSeekLandingSamples) * double(rate) /
                                                                double(m_nSeekLandingRate)));
    }
}

bool CKTLDecLLInput::ContainerStartSamples(unsigned clock, unsigned delay, unsigned long long& start) const {
    start = 0;
    CKTLHDFile* file = m_pHDFile.get();
    if (file == nullptr || !file->GetMode(KTLHD_MODE_TIMECODE) || file->GetTimeCodeHdr() == nullptr)
        return true;
    const CKTLHDTimeCodeHdr& chunk = *file->GetTimeCodeHdr();
    try {
        TCmath tc;
        tc.SetTimecodeClock(clock);
        tc.SetTimecodeRate(chunk.sRate);
        if (tc.CheckTimecode(chunk.sStart) != 0) return false;
        start = tc.TimecodeToSamples(chunk.sStart).samples;
    } catch (const char*) {
        return false;
    }
    if (start >= delay) start -= delay;
    return true;
}

bool CKTLDecLLInput::KTLSeekDecoder(std::string& timecode, unsigned long long& samples, int& frame) {
    CKTLHDFile* file = m_pHDFile.get();
    const CKTLHDAudioPresMetaHdr* pres = file != nullptr ? std::as_const(*file).GetAudioPresHdr(0) : nullptr;
    if (!IsContainer() || pres == nullptr || file->NumPresentations() == 0 || pres->nSamplesPerFrame == 0 ||
        !file->GetMode(KTLHD_MODE_TIMECODE) || file->GetTimeCodeHdr() == nullptr)
        return false;
    const unsigned rate = pres->nMaxSampleRate;
    const unsigned long long spf = pres->nSamplesPerFrame;
    unsigned long long start = 0, target = 0;
    TCmath tc;
    try {
        if (!ContainerStartSamples(rate, pres->nCodecDelay, start)) return false;
        tc.SetTimecodeClock(rate);
        tc.SetTimecodeRate(file->GetTimeCodeHdr()->sRate);
        if (tc.CheckTimecode(timecode) != 0) return false;
        target = tc.TimecodeToSamples(timecode).samples;
    } catch (const char*) {
        return false;
    }
    const unsigned long long offset = target > start ? target - start : 0;
    const unsigned long long n =
        static_cast<unsigned long long>(std::floor(double(offset) / double(spf) + 0.5));
    int value = n > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(n);
    int ms = 0;
    if (!KTLSeekDecoder(1, value, ms, frame)) return false;
    samples = start + static_cast<unsigned long long>(frame > 0 ? frame - 1 : 0) * spf;
    timecode = tc.SamplesToTimecode(samples, false, 0);
    return true;
}

bool CKTLDecLLInput::KTLSeekDecoder(unsigned long long& samples, int& frame, bool roundUp, unsigned rate) {
    CKTLHDFile* file = m_pHDFile.get();
    const CKTLHDAudioPresMetaHdr* pres = file != nullptr ? std::as_const(*file).GetAudioPresHdr(0) : nullptr;
    if (!IsContainer() || pres == nullptr || file->NumPresentations() == 0 || pres->nSamplesPerFrame == 0 ||
        pres->nMaxSampleRate == 0)
        return false;
    unsigned clock = pres->nMaxSampleRate;
    unsigned long long spf = pres->nSamplesPerFrame;
    unsigned delay = pres->nCodecDelay;
    if (rate != 0 && rate != clock) {
        // Frame length and delay at the asked rate, each rounded to nearest.
        const double scale = double(rate) / double(clock);
        spf = static_cast<unsigned long long>(std::floor(double(spf) * scale + 0.5));
        delay = static_cast<unsigned>(std::floor(double(delay) * scale + 0.5));
        clock = rate;
    }
    if (spf == 0) return false;
    unsigned long long start = 0;
    if (!ContainerStartSamples(clock, delay, start)) return false;
    const unsigned long long target = samples > start ? samples : start;
    const unsigned long long offset = target - start;
    const unsigned long long whole =
        roundUp ? (offset + spf - 1) / spf
                : static_cast<unsigned long long>(std::floor(double(offset) / double(spf) + 0.5));
    const unsigned long long n = 1 + whole;
    int value = n > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(n);
    int ms = 0;
    if (!KTLSeekDecoder(1, value, ms, frame)) return false;
    samples = start + static_cast<unsigned long long>(frame > 0 ? frame - 1 : 0) * spf;
    return true;
}
