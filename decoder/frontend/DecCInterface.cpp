#include "decoder/frontend/DecCInterface.h"

#include <cstdio>
#include <new>

#include "decoder/frontend/DecStream.h"

CKTLDecStream* KTLDecStreamFromHandle(void* handle) {
    if (!CKTLDecStreamEngine::IsLiveStream(handle)) return nullptr;
    CKTLDecHdl* hdl = static_cast<CKTLDecHdl*>(handle);
    if (hdl->level != 4) return nullptr;
    return dynamic_cast<CKTLDecStream*>(hdl);
}

extern "C" {

int KTLDEC_SW_TEST_C_() { return 0; }

void* KTLDEC_SW_ALLOCATE_C_() {
    try {
        return static_cast<CKTLDecHdl*>(new CKTLDecStream());
    } catch (...) {
        return nullptr;
    }
}

void KTLDEC_SW_DEINIT_C_() {}

void KTLDEC_SW_FREE_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    if (s != nullptr) delete static_cast<CKTLDecHdl*>(s);
}

int KTLDEC_SW_INIT_PBR_C_(void* handle, const char*, int) {
    if (KTLDecStreamFromHandle(handle) == nullptr) return 0;
    printf("Peak-bit-rate analysis of the stream input (CKTLDecLLInputApps::KTLInitPBRBuffer) is not built.\n");
    return 0;
}

int KTLDEC_SW_PBR_LOAD_FRAME_C_(void*, void*, int) {
    return 0;  // needs the peak-bit-rate buffer, which no input holds
}

uint64_t KTLDEC_SW_GetEncodedFilePos_C_(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    if (s == nullptr || s->Input().m_pFile == nullptr) return 0;
    const long long pos = s->Input().Tell();
    return pos < 0 ? 0 : uint64_t(pos);
}

int KTLDEC_SW_KTLHD_DumpInfo(void* handle) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    if (s == nullptr || !s->GetDecStreamMode(KTLDEC_SMODE_CONTAINER) || !s->Input().m_pHDFile) return 0;
    try {
        return s->Input().m_pHDFile->DumpInfo(stdout) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void KTLDEC_SW_DecodeGetHeaderData(void* handle, const char* path, int& channels, int& sampleRate,
                                   int& bitsPerSample, unsigned& channelMask, unsigned& durationMs) {
    CKTLDecStream* s = KTLDecStreamFromHandle(handle);
    if (s != nullptr) s->GetDecodeHeaderData(path, channels, sampleRate, bitsPerSample, channelMask, durationMs);
}

void KTLDEC_SW_GetDecodeHeaderData(void* handle, const char* path, int& channels, int& sampleRate,
                                   int& bitsPerSample, unsigned& channelMask, unsigned& durationMs) {
    KTLDEC_SW_DecodeGetHeaderData(handle, path, channels, sampleRate, bitsPerSample, channelMask, durationMs);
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
    return s != nullptr ? int(uint32_t(s->LossyEngine().m_nTotalSourceSamples)) : 0;
}

}  // extern "C"
