/*
 * Resolves opaque handles to live stream decoders and forwards each flat C call to the object that
 * holds the answer: the stream, its input, the lossy or lossless engine, or the peak-bit-rate
 * buffer. Entry points that take a handle resolve it anew on every call, through
 * KTLDecStreamFromHandle directly or through PBRInput and PBRBufferOf, which build on it and also
 * need the buffer to exist. The calls that report success use 1 and 0. For the value queries a 0
 * can be a real figure or a refusal, and the caller cannot tell them apart.
 */
#include "decoder/frontend/DecCInterface.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "decoder/frontend/DecStream.h"

namespace {

// The stream input of a valid handle that holds a peak-bit-rate buffer; null otherwise.
CKTLDecLLInputApps* PBRInput(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // The null test has to stay on the left of the &&, since Input() is reached through s. The
    // result is the address of the stream's own input, so callers borrow it and must not delete
    // it.
    return s != nullptr && s->Input().pPBRBuffer ? &s->Input() : nullptr;
}

// A millisecond or frame figure truncated to int, held within the int range.
int TruncToInt(double v) {
    // The negated comparison is also true for NaN, which v != v then picks out and turns into 0.
    // Both limits are tested before the cast because converting a double outside the int range is
    // undefined behaviour; 3e9 comes back as 2147483647.
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return int(v);
}

CPBRBuffer* PBRBufferOf(void* handle) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    // get() leaves ownership with the input, so the pointer is good only while the input keeps
    // this buffer.
    return in != nullptr ? in->pPBRBuffer.get() : nullptr;
}

// The whole encoded duration in milliseconds, rounded.
int TotalEncMs(CPBRBuffer& b) {
    // Adding 0.5 before floor rounds to the nearest millisecond: 3 frames of 0.0107 s give 32.1,
    // then 32.6, then 32. The time-interval query measures its limits against this same figure.
    return TruncToInt(std::floor(b.rFrameDuration * double(b.GetNumFrames(true)) * 1000.0 + 0.5));
}

} // namespace

CKTLDecStream* KTLDecStreamFromHandle(void* handle) {
    // The registry is asked about the bare address first, because reading level or running
    // dynamic_cast on a freed object would be undefined behaviour.
    if (!CKTLDecStreamEngine::IsLiveStream(handle)) return nullptr;
    CKTLDecHdl* hdl = static_cast<CKTLDecHdl*>(handle);
    if (hdl->level != 4) return nullptr;
    return dynamic_cast<CKTLDecStream*>(hdl);
}

extern "C" {

int KTLDEC_SW_TEST_C_() {
    return 0;
}

void* KTLDEC_SW_ALLOCATE_C_() {
    try {
        // The cast to CKTLDecHdl* fixes which address goes into the void*. KTLDecStreamFromHandle
        // casts the void* back to that same type, so handing out a plain CKTLDecStream* could
        // break the round trip if the base sits at another offset.
        return static_cast<CKTLDecHdl*>(new CKTLDecStream());
    } catch (...) {
        // Covers a failed allocation as well as a throwing constructor; the caller sees a null
        // handle in both cases.
        return nullptr;
    }
}

void KTLDEC_SW_DEINIT_C_() {}

void KTLDEC_SW_FREE_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // A null, foreign or already freed handle resolves to null here, so the call does nothing for
    // it.
    if (s != nullptr) delete static_cast<CKTLDecHdl*>(s);
}

int KTLDEC_SW_INIT_PBR_C_(void* handle, const char* path, int n) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    return s != nullptr && s->Input().KTLInitPBRBuffer(path, n, 0, false, false) ? 1 : 0;
}

int KTLDEC_SW_PBR_LOAD_FRAME_C_(void* handle, void*, int n) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    return s != nullptr && s->Input().KTLExtractPBRBufferFrame(n, false) ? 1 : 0;
}

uint64_t KTLDEC_SW_GetEncodedFilePos_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // A position of 0 is returned for an invalid handle, for an input with no open file, for a
    // failed Tell() and for the real start of the file.
    if (s == nullptr || s->Input().m_pFile == nullptr) return 0;
    const long long pos = s->Input().Tell();
    return pos < 0 ? 0 : uint64_t(pos);
}

int KTLDEC_SW_KTLHD_DumpInfo(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    if (s == nullptr || !s->GetDecStreamMode(KTLDEC_SMODE_CONTAINER) || !s->Input().m_pHDFile) return 0;
    // Exceptions are turned into 0 here so that a failing dump does not unwind into a caller that
    // may not be C++.
    try {
        return s->Input().m_pHDFile->DumpInfo(stdout) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void KTLDEC_SW_DecodeGetHeaderData(void* handle, const char* path, int& channels, int& sampleRate,
                                   int& bitsPerSample, unsigned& channelMask, unsigned& durationMs) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // With an invalid handle the reference parameters are left untouched, so callers should give
    // them initial values.
    if (s != nullptr)
        s->GetDecodeHeaderData(path, channels, sampleRate, bitsPerSample, channelMask, durationMs);
}

// The lossy decoder's own answer (channel-pair mask, its rate and duration rules), not the
// stream's: the lossy decoder of the core substream's first asset.
void KTLDEC_SW_GetDecodeHeaderData(void* handle, const char* path, int& channels, int& sampleRate,
                                   int& bitsPerSample, unsigned& channelMask, unsigned& durationMs) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    if (s != nullptr)
        s->LossyEngine().GetDecodeHeaderData(path, channels, sampleRate, bitsPerSample, channelMask,
                                             durationMs);
}

int KTLDEC_SW_GetDecodeMode(void* handle, unsigned bit) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    return s != nullptr && s->LossyEngine().GetDecodeMode(bit) ? 1 : 0;
}

int KTLDEC_SW_GetCoreFrmBytes(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    return s != nullptr ? int(s->LossyEngine().m_nCoreFrameBytes) : 0;
}

int KTLDEC_SW_PBR_GetTotalEncSamples_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // Only the low 32 bits of the count survive, and counts from 2147483648 up come out negative;
    // a caller can cast back to unsigned to recover them.
    return s != nullptr ? int(uint32_t(s->LossyEngine().m_nTotalSourceSamples)) : 0;
}

int KTLDEC_SW_SET_PBR_SEAMLESS_SWITCH_C_(void* handle, bool on) {
    CPBRBuffer* b = PBRBufferOf(handle);
    if (b == nullptr) return 0;
    b->SetBufferState(PBR_STATE_UNSMOOTHED, on);
    return 1;
}

int KTLDEC_SW_PBR_CalBufferSize_C_(void* handle, int bitRate, bool inclCBR) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    return in != nullptr && in->KTLSchedulePBRBuffer(bitRate, inclCBR) ? 1 : 0;
}

int KTLDEC_SW_PBR_GetMaxDecodeBufferSize_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? int(b->nPeakBufferBits) : 0;
}

int KTLDEC_SW_PBR_GetTotalFrmCount_C_(void* handle, bool whole) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? b->GetNumFrames(whole) : 0;
}

int KTLDEC_SW_PBR_CodecDelayFrmCount_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? b->nStartFrame : 0;
}

int KTLDEC_SW_PBR_GetSegEnabled_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr && b->GetBufferState(PBR_STATE_REGION) ? 1 : 0;
}

int KTLDEC_SW_PBR_GetPBRByFrmIndex_C_(void* handle, int frame, bool withBuffer, bool addCore, int a, int b) {
    CPBRBuffer* buf = PBRBufferOf(handle);
    return buf != nullptr ? buf->GetPeakBitRate(frame, withBuffer, addCore, a, b) : 0;
}

int KTLDEC_SW_PBR_GetPBRByFrmIndex_Bounded_C_(void* handle, int first, int last, bool withBuffer,
                                              bool addCore, int a, int b) {
    CPBRBuffer* buf = PBRBufferOf(handle);
    return buf != nullptr ? buf->GetPeakBitRate(first, last, withBuffer, addCore, a, b) : 0;
}

int KTLDEC_SW_PBR_GetPeakDecBufferByFrmIndex_Bounded_C_(void* handle, int first, int last) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? b->GetPeakDecBufSize(first, last) : 0;
}

int KTLDEC_SW_PBR_GetTotalEncTime_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? TotalEncMs(*b) : 0;
}

int KTLDEC_SW_PBR_GetOrigBitWidth_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    const CKTLAssetHeader* asset = s != nullptr ? s->FirstAsset() : nullptr;
    return asset != nullptr ? int(asset->nuBitResolution) : 0;
}

int KTLDEC_SW_PBR_GetSampleRate_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // The emptiness test comes before channel set 0 is asked for its rate; with no channel-set
    // decoders the answer is 0.
    if (s == nullptr || s->Engine().m_pLossLessEngine->m_pChSetDecoders.empty()) return 0;
    return int(s->Engine().m_pLossLessEngine->GetSampleRate(0));
}

int KTLDEC_SW_PBR_PBRCtrlEmbedded_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr && b->GetBufferState(PBR_STATE_OWN_BUFSIZE) ? 1 : 0;
}

int KTLDEC_SW_PBR_InitGenPBRCtrlEncFile_C_(void* handle) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    if (in == nullptr) return 0;
    // Restarts the counter that KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_ reports. Resetting needs a
    // peak-bit-rate buffer, while reading the counter needs only a valid handle.
    in->m_nFrameCount = 0;
    return 1;
}

int KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    return s != nullptr ? s->Input().m_nFrameCount : 0;
}

int KTLDEC_SW_PBR_GetLastEncFrame_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? b->nLastFrame : 0;
}

int KTLDEC_SW_PBR_GenPBRCtrlEncFile_C_(void* handle, const char* path, void*, bool flag) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    return in != nullptr && in->KTLGeneratePBRScheduledEncFile(path, flag) ? 1 : 0;
}

int KTLDEC_SW_PBR_GenWholePBRCtrlEncFile_C_(void* handle, const char* path, bool a, bool b) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    int peak = 0, avg = 0;
    // The two flags are passed on in swapped order, b before a. The peak and average land in
    // locals and are dropped, so the caller learns only whether the call succeeded.
    return in != nullptr && in->KTLGenerateWholePBRScheduledEncFile(path, &peak, &avg, b, a) ? 1 : 0;
}

int KTLDEC_SW_PBR_AbortGenPBRCtrlEncFile_C_(void* handle) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    if (in == nullptr) return 0;
    // This only raises a flag and returns at once; the 1 says that the request was recorded, not
    // that a running generation has stopped.
    in->bPBRCtrlAbort = true;
    return 1;
}

int KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(void* handle, const char* path, int* peakKbps, int* avgKbps,
                                           bool flag) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    // Both pointers are dereferenced in the call below, so null is refused first. Unlike the other
    // generating entries, this one does not ask for an existing peak-bit-rate buffer.
    if (s == nullptr || peakKbps == nullptr || avgKbps == nullptr) return 0;
    return s->Input().KTLGeneratePBRSchedEncFileMain(path, *peakKbps, *avgKbps, flag, false) ? 1 : 0;
}

uint64_t KTLDEC_SW_GetTotalEncodedLLBits_C_(void* handle, bool addCore) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? b->GetTotalLLEncodedBits(addCore) : 0;
}

int KTLDEC_SW_PBR_Enable_Segment_Schedule_C_(void* handle, bool on) {
    CPBRBuffer* b = PBRBufferOf(handle);
    if (b == nullptr) return 0;
    b->SetBufferState(PBR_STATE_REGION, on);
    return 1;
}

int KTLDEC_SW_PBR_Enable_Segment_Region_C_(void* handle, int first, int last) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    return in != nullptr && in->KTLPBR_Set_Schedule_Region(first, last) ? 1 : 0;
}

int KTLDEC_SW_PBR_Disable_Screen_Report_C_(void* handle, bool off) {
    CKTLDecLLInputApps* in = PBRInput(handle);
    return in != nullptr && in->KTLPBR_Disable_Screen_Report(off) ? 1 : 0;
}

double KTLDEC_SW_PBR_GetFrmDuration_C_(void* handle) {
    CPBRBuffer* b = PBRBufferOf(handle);
    return b != nullptr ? b->rFrameDuration : 0.0;
}

int KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(void* handle, int startMs, int endMs) {
    CPBRBuffer* b = PBRBufferOf(handle);
    if (b == nullptr) return 0;
    const double duration = b->rFrameDuration;
    const int total = TotalEncMs(*b);
    // The interval must start before the end of the stream but may finish exactly on it. The
    // duration test also keeps the divisions below from dividing by zero.
    if (startMs > endMs || total <= startMs || total < endMs || duration <= 0.0) return 0;
    // Milliseconds become a frame index by dividing by the frame duration in seconds and by 1000.
    // With 0.03125 s frames, 100 to 500 ms gives 3.2, so first is 3, and 16 - 1, so last is 15.
    int first = TruncToInt(double(startMs) / duration / 1000.0);
    // A start inside the first frame is moved to index 1, so frame 0 is never the lower bound.
    if (first == 0) first = 1;
    // The subtraction is done in double, before TruncToInt, so it cannot overflow an int; it makes
    // the frame that begins at endMs fall outside the range.
    const int last = TruncToInt(std::trunc(double(endMs) / duration / 1000.0) - 1.0);
    return b->GetPeakBitRate(first, last, true, true, 0, 0);
}

} // extern "C"
