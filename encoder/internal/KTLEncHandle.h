// The object behind the encoder's C interface handle, seen only inside the encoder (and by its
// own tests): a CEnc owns the configuration object of one encode and its encode driver, and
// forwards every KTLEnc_* call to them (the configuration's calls that drive the encode are
// handed the driver). The configuration generator's settings are members here, not C functions.
#pragma once

#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/KTLEnc.h"

class CKTLEncTimeDProc;

// The handle behind the interface: owns the configuration object of one encode and the driver
// that encodes it (made after the configuration, destroyed before it).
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
    CKTLEncTimeDProc* m_pEncTimeDProc;
};
