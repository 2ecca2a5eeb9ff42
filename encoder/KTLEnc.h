// The encoder's C interface: flat KTLEnc_* functions over an opaque handle (a CEnc pointer),
// each forwarding to the configuration object (its event list, its configuration generator) or
// to the encode driver the handle holds beside it.
//
// Failure conventions. Nothing throws across this interface: every failure inside the
// encoder comes back as the function's failure value, and KTLEnc_GetLastError gives the text.
//   - Parse, pre-validation and generated parse: -1, and the last message becomes
//     "PROGRAM TERMINATED\n" (the explaining message has gone to the error stream).
//   - Every other function: its failure value (-1 for int results that report success as 0,
//     false, a null pointer, 0 for counts and rates); the last message keeps the explaining
//     text.
//   - A null handle: KTLEnc_DestroyEncoder ignores it; every other function returns its
//     failure value.
// Returned buffers stay owned by the encoder until the next call that rebuilds them or until
// the encoder is destroyed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "lossless/SampleBin.h"

// The encoder behind a handle; callers hold pointers only.
class CEnc;

// Message callback of the client: (owner handle, warning code or 0, text). The owner passed is
// always the handle the client holds; code 0 marks a formatted warning, any other code a warning
// number of the encoder's message table.
typedef void (*KTLEncMsgCallback)(void* owner, unsigned int code, char* text);

// What an encode's caller learns of a configuration file before the encode, read by
// KTLEnc_ReadConfigFacts with the encoder's own configuration scanner, so that it sees exactly
// the channel sets, channels, package and media type that the encode will see.
struct KTLEncConfigFacts {
    // One tag per CHANNEL item, every set in file order: set name, '.', channel name.
    std::vector<std::string> chTags;
    std::vector<std::string> packageList; // PACKAGE names in order (the first is the primary set)
    std::string mediaType;                // the last MEDIA_TYPE value the scanner knows; empty when none
    int chSet0Count = 0;                  // CHANNEL items of the first channel set of the file
    int chSet0BitWidth = 0;               // its BITWIDTH in bits; 0 when not given
    int chSet0SampleRate = 0;             // its SAMPLERATE in Hz; 0 when not given
    int stoppedAtLine = 0;                // line (from 1) at which the scanner gave up; 0: read whole
    std::string stoppedLine;              // the text of that line up to its line feed; empty when read whole
};

extern "C" {
CEnc* KTLEnc_CreateEncoder(KTLEncMsgCallback callback);
void KTLEnc_DestroyEncoder(CEnc* handle);
int KTLEnc_ParseConfigStream(CEnc* handle, std::istream* stream);
int KTLEnc_ParseCoeffStream(CEnc* handle, std::istream* stream);
int KTLEnc_PreValidateConfigStream(CEnc* handle);
int KTLEnc_ValidateConfigStream(CEnc* handle);
CSampleBin<int>* KTLEnc_GetDataIn(CEnc* handle, std::string label);
CSampleBin<int>* KTLEnc_GetDataInCh(CEnc* handle, unsigned int mask);
CSampleBin<int>* KTLEnc_GetDataInByChIndex(CEnc* handle, unsigned int index);
unsigned int KTLEnc_GetNumInChannels(CEnc* handle);
char** KTLEnc_GetNamesOut(CEnc* handle);
CBuffer<char>* KTLEnc_EncodeFrame(CEnc* handle, bool last, unsigned int samples);
// Lets the bytes of a completed block come back up to two block calls after the call that
// completed it (every byte by the last call, in stream order), so that the frames of later
// blocks are coded while the caller reads input. Off by default. Set before the first
// KTLEnc_EncodeFrame call: after it, a change is refused (false) and the setting kept.
bool KTLEnc_SetOutputMayLag(CEnc* handle, bool on);
CBuffer<char>* KTLEnc_GetKTLHDHeader(CEnc* handle);
CBuffer<char>* KTLEnc_GetKTLHDAppendix(CEnc* handle);
bool KTLEnc_VerifyMedia(CEnc* handle, std::string path, char* md5Text);
char* KTLEnc_GetLastError(CEnc* handle);

// Reads the configuration file at path without an encoder and fills *facts. A file the scanner
// gives up on part-way (a syntax error, a failing read, an item beyond its buffer) is used as
// far as it was read, and facts says where it stopped: the encode itself reports that error.
// Only a regular file is read (a folder, a device or a pipe could block or never end), opened
// without waiting for a writer. 0; -1 with *facts cleared when path names nothing that can be
// opened for reading, names no regular file, or the reading failed otherwise; -1 for a null
// facts.
int KTLEnc_ReadConfigFacts(const std::string& path, KTLEncConfigFacts* facts);

// Test hooks, process-wide and for every encoder (0 turns each off):
//   - SetTestDamagedLosslessFrame: one bit of the lossless frame with this counter (from 1) is
//     flipped between coding and verification, so that the frame fails its verification;
//   - SetTestFailedCoreFrame: the core frame with this counter (from 1) fails to be coded.
// Either ends the encode with an error naming the frame.
void KTLEnc_SetTestDamagedLosslessFrame(int frameCounter);
void KTLEnc_SetTestFailedCoreFrame(int frameCounter);

bool KTLEnc_IsKTLHDEncode(CEnc* handle);
bool KTLEnc_IsCDEncode(CEnc* handle);
bool KTLEnc_IsTestDownMixEncode(CEnc* handle);
bool KTLEnc_IsNoChToSpkrMapEncode(CEnc* handle);
bool KTLEnc_GetChSetBitsPerSampleByChIndex(CEnc* handle, unsigned int index, unsigned int* bits);
bool KTLEnc_GetChSetBitsPerSampleByChMask(CEnc* handle, unsigned int mask, unsigned int* bits);
bool KTLEnc_GetChSetSampleRateByChIndex(CEnc* handle, unsigned int index, unsigned int* rate);
bool KTLEnc_GetChSetSampleRateByChMask(CEnc* handle, unsigned int mask, unsigned int* rate);
bool KTLEnc_ReInitChSetData(CEnc* handle, unsigned int mask, unsigned int bits, unsigned int rate);
bool KTLEnc_ReInitChSetBitsPerSampleByChMask(CEnc* handle, unsigned int mask, unsigned int bits);
bool KTLEnc_ReInitChSetBitsPerSampleByChIndex(CEnc* handle, unsigned int index, unsigned int bits);
bool KTLEnc_GetPBR(CEnc* handle, int* peak, int* average);
int KTLEnc_GetPBRByTimeInterval(CEnc* handle, int startMs, int endMs);
int KTLEnc_GetPBRByFrameIndex(CEnc* handle, int frame);
int KTLEnc_GetTotalEncodeTime(CEnc* handle);
int KTLEnc_GetTotalEncodeFrame(CEnc* handle);
bool KTLEnc_GetDownMixSaturateFlag(CEnc* handle);
bool KTLEnc_GetStartSSM(CEnc* handle, unsigned long long* samples);
int KTLEnc_GetStartSSMRefOffset(CEnc* handle);

// Dynamic metadata of the frame being fed. The name arguments are, in order, the matrix, the
// input and the output ("*" matches every one).
bool KTLEnc_UpdateMatrixPrmScale(CEnc* handle, std::string& matrix, std::string& channel, float dB);
bool KTLEnc_UpdateMatrixMixCoeff(CEnc* handle, std::string& matrix, std::string& input, std::string& output,
                                 float dB);
bool KTLEnc_UpdateMixPrmScale(CEnc* handle, std::string& matrix, std::string& channel, float dB);
bool KTLEnc_UpdateMixCoeff(CEnc* handle, std::string& matrix, std::string& input, std::string& output,
                           float dB);
bool KTLEnc_UpdateOneToOneMixPrmScale(CEnc* handle, float dB);
bool KTLEnc_UpdateDisableESDownMix(CEnc* handle, bool on);
bool KTLEnc_UpdateDisableADPCM(CEnc* handle, bool on);
bool KTLEnc_EnableBranchPoint(CEnc* handle);
bool KTLEnc_UpdatePostMixGainAdj(CEnc* handle, float dB);
bool KTLEnc_SetDRCProfile(CEnc* handle, unsigned int profile);
bool KTLEnc_SetBCastDialNorm(CEnc* handle, unsigned int dialnorm);
bool KTLEnc_CreateDynSecFadeInOut(CEnc* handle, unsigned int steps, unsigned int fadeInFrames,
                                  unsigned int fadeOutFrames, unsigned int durationSamples, float gainDB);
bool KTLEnc_SetMixAssetName(CEnc* handle, std::string& name);

// Coeff-file event list.
int KTLEnc_SearchDynScale(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynCoeff(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynDRCProfile(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynDialNorm(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynDisableESDMix(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynDisableADPCM(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynEnableBranchPt(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynPostMixGainAdj(CEnc* handle, long long start, long long end);
int KTLEnc_SearchDynScaleByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynCoeffByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynDRCProfileByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynDialNormByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynDisableESDMixByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynDisableADPCMByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynEnableBranchPtByFrameIndex(CEnc* handle, int frame);
int KTLEnc_SearchDynPostMixGainAdjByFrameIndex(CEnc* handle, int frame);
bool KTLEnc_GetDynScale(CEnc* handle, int index, float& value, std::string& matrix, std::string& channel);
bool KTLEnc_GetDynCoeff(CEnc* handle, int index, float& value, std::string& matrix, std::string& output,
                        std::string& input);
bool KTLEnc_GetDynDRCProfile(CEnc* handle, int index, int& profile);
bool KTLEnc_GetDynDialNorm(CEnc* handle, int index, unsigned int& dialnorm);
bool KTLEnc_GetDynDisableESDMix(CEnc* handle, int index, bool& on);
bool KTLEnc_GetDynDisableADPCM(CEnc* handle, int index, bool& on);
bool KTLEnc_GetDynEnableBranchPoint(CEnc* handle, int index, bool& on);
bool KTLEnc_GetDynPostMixGainAdj(CEnc* handle, int index, float& dB);
bool KTLEnc_GetDynCoeffMixPrmGain(CEnc* handle, long long position, float* gain);
}
