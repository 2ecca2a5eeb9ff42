// The decoder's flat C interface over an opaque stream-decoder handle.
//
// A handle is valid while it names a live stream decoder (created by KTLDEC_SW_ALLOCATE_C_ or
// any other CKTLDecStream not yet destroyed) of level 4; the check consults the registry of live
// streams first, so a freed or foreign pointer is refused without being read. Every function
// returns its neutral result (0, false, 0.0 or nothing) for an invalid handle, and nothing throws
// across the interface. The peak-bit-rate functions need the peak-bit-rate analysis of the stream
// input, which is not built: KTLDEC_SW_INIT_PBR_C_ refuses with a message naming it.
#ifndef KTL_DECODER_FRONTEND_DECCINTERFACE_H
#define KTL_DECODER_FRONTEND_DECCINTERFACE_H

#include <cstdint>

extern "C" {
int KTLDEC_SW_TEST_C_();
void* KTLDEC_SW_ALLOCATE_C_();
void KTLDEC_SW_DEINIT_C_();
void KTLDEC_SW_FREE_C_(void* handle);
int KTLDEC_SW_INIT_PBR_C_(void* handle, const char* path, int n);
int KTLDEC_SW_PBR_LOAD_FRAME_C_(void* handle, void* unused, int n);
uint64_t KTLDEC_SW_GetEncodedFilePos_C_(void* handle);
int KTLDEC_SW_KTLHD_DumpInfo(void* handle);
void KTLDEC_SW_DecodeGetHeaderData(void* handle, const char* path, int& channels, int& sampleRate,
                                   int& bitsPerSample, unsigned& channelMask, unsigned& durationMs);
void KTLDEC_SW_GetDecodeHeaderData(void* handle, const char* path, int& channels, int& sampleRate,
                                   int& bitsPerSample, unsigned& channelMask, unsigned& durationMs);
int KTLDEC_SW_GetDecodeMode(void* handle, unsigned bit);
int KTLDEC_SW_GetCoreFrmBytes(void* handle);
int KTLDEC_SW_PBR_GetTotalEncSamples_C_(void* handle);
}

class CKTLDecStream;
// The stream decoder behind a handle; null when the handle is not a live stream decoder.
CKTLDecStream* KTLDecStreamFromHandle(void* handle);

#endif
