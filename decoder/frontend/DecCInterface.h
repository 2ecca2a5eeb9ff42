// The decoder's flat C interface over an opaque stream-decoder handle.
//
// A handle is valid while it names a live stream decoder (created by KTLDEC_SW_ALLOCATE_C_ or
// any other CKTLDecStream not yet destroyed) of level 4; the check consults the registry of live
// streams first, so a freed or foreign pointer is refused without being read. Every function
// returns its neutral result (0, false, 0.0 or nothing) for an invalid handle, and nothing throws
// across the interface. The peak-bit-rate queries also return their neutral result while the
// stream input holds no peak-bit-rate buffer (no file opened for the analysis).
#pragma once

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

int KTLDEC_SW_SET_PBR_SEAMLESS_SWITCH_C_(void* handle, bool on);
int KTLDEC_SW_PBR_CalBufferSize_C_(void* handle, int bitRate, bool inclCBR);
int KTLDEC_SW_PBR_GetMaxDecodeBufferSize_C_(void* handle);
int KTLDEC_SW_PBR_GetTotalFrmCount_C_(void* handle, bool whole);
int KTLDEC_SW_PBR_CodecDelayFrmCount_C_(void* handle);
int KTLDEC_SW_PBR_GetSegEnabled_C_(void* handle);
int KTLDEC_SW_PBR_GetPBRByFrmIndex_C_(void* handle, int frame, bool withBuffer, bool addCore, int a, int b);
int KTLDEC_SW_PBR_GetPBRByFrmIndex_Bounded_C_(void* handle, int first, int last, bool withBuffer,
                                              bool addCore, int a, int b);
int KTLDEC_SW_PBR_GetPeakDecBufferByFrmIndex_Bounded_C_(void* handle, int first, int last);
int KTLDEC_SW_PBR_GetTotalEncTime_C_(void* handle);
int KTLDEC_SW_PBR_GetOrigBitWidth_C_(void* handle);
int KTLDEC_SW_PBR_GetSampleRate_C_(void* handle);
int KTLDEC_SW_PBR_PBRCtrlEmbedded_C_(void* handle);
int KTLDEC_SW_PBR_InitGenPBRCtrlEncFile_C_(void* handle);
int KTLDEC_SW_PBR_GetCurPBRCtrlFrame_C_(void* handle);
int KTLDEC_SW_PBR_GetLastEncFrame_C_(void* handle);
int KTLDEC_SW_PBR_GenPBRCtrlEncFile_C_(void* handle, const char* path, void* unused, bool flag);
int KTLDEC_SW_PBR_GenWholePBRCtrlEncFile_C_(void* handle, const char* path, bool a, bool b);
int KTLDEC_SW_PBR_AbortGenPBRCtrlEncFile_C_(void* handle);
int KTLDEC_SW_PBR_GenPBRCtrlEncFileMain_C_(void* handle, const char* path, int* peakKbps, int* avgKbps,
                                           bool flag);
uint64_t KTLDEC_SW_GetTotalEncodedLLBits_C_(void* handle, bool addCore);
int KTLDEC_SW_PBR_Enable_Segment_Schedule_C_(void* handle, bool on);
int KTLDEC_SW_PBR_Enable_Segment_Region_C_(void* handle, int first, int last);
int KTLDEC_SW_PBR_Disable_Screen_Report_C_(void* handle, bool off);
double KTLDEC_SW_PBR_GetFrmDuration_C_(void* handle);
int KTLDEC_SW_PBR_GetPBRByTimeInterval_C_(void* handle, int startMs, int endMs);
}

class CKTLDecStream;
// The stream decoder behind a handle; null when the handle is not a live stream decoder.
CKTLDecStream* KTLDecStreamFromHandle(void* handle);
