// The encoder's C interface: flat KTLEnc_* functions over an opaque handle (a CEnc pointer),
// each forwarding to the configuration object, its encode driver, its event list or its
// configuration generator.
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
#include <istream>
#include <string>

#include "encoder/ConfigType.h"

// The handle behind the interface: owns the configuration object of one encode.
class CEnc {
  public:
    explicit CEnc(KTLEncMsgCallback callback);
    ~CEnc();
    CEnc(const CEnc&) = delete;
    CEnc& operator=(const CEnc&) = delete;

    // Parses the generator's configuration and, unless parseOnly, validates it as
    // KTLEnc_ValidateConfigStream does; 0, or -1 when nothing was generated or a failure was
    // caught.
    int KTLGenParseConfig(bool parseOnly);

    // Settings of the configuration generator, each forwarded to the like-named setter of
    // the configuration's generator; its answer, or false when a failure was caught.
    bool KTLSetGenConfigChType(unsigned int layout);
    bool KTLSetGenConfigEnableLFE1(bool on);
    bool KTLSetGenConfigBitrate(unsigned int bitsPerSecond);
    bool KTLSetGenConfigLossLess();
    bool KTLSetGenConfigEncodeMode(unsigned int mode);
    bool KTLSetGenConfigSampleRate(unsigned int hz);
    bool KTLSetGenConfigBitWidth(unsigned int bits);
    bool KTLSetGenConfigDialNorm(int dB);
    bool KTLSetGenConfigEnableDRC();
    bool KTLSetGenConfigDRCProfile(unsigned int profile);
    bool KTLSetGenConfigHDTimeCodeRate(unsigned int code);
    bool KTLSetGenConfigHDTimeCodeStart(std::string& start);
    bool KTLSetGenConfigHDTimeCodeRef(std::string& ref);
    bool KTLSetGenConfigHDTimeCode(unsigned int code, std::string& start, std::string& ref);
    bool KTLSetGenConfigPrmStereoDwnMixCoeff(float coeffs[2][6]);
    bool KTLSetGenConfigESDwnMixCoeff(float coeffs[6][3]);
    bool KTLSetGenConfigMixOutPrmScaleCoeff(float dB);
    bool KTLSetGenConfigEnableAttenuateRearCh3dB(bool on);
    bool KTLSetGenConfigEnableCoreX96XLLCombo(bool on);
    bool KTLSetGenConfigEnableESPhaseShift(bool on);
    bool KTLSetGenConfigEnableTestDownMixSaturation(bool on);
    bool KTLSetGenConfigLBRBandLimitRatio(float ratio);
    // The generator's configuration text; false (text untouched) when it writes none.
    bool KTLGenConfigString(std::string& text);

    Config_type* m_pConfig;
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
