// The configuration generator: writes configuration text from a few simple settings.
//
// Owned by its Config_type (messages go through the owner's kWARN). The setters store the
// settings of one encode (encode mode 1 to 6, channel layout 1 to 16, rates, dialnorm, DRC,
// timecodes, downmix coefficients); GenerateConfigStream checks them and writes the text of
// the configuration file that describes that encode, made only of items the configuration
// scanner accepts. A setting the configuration file cannot carry is refused with a message
// instead of being written, so the text always reads back into the same settings.
#pragma once

#include <cstdint>
#include <string>

class Config_type;

// Encode types of the generator (a bit set).
enum : unsigned int {
    KTLGEN_TYPE_LOSSY = 1,
    KTLGEN_TYPE_LBR = 2,
    KTLGEN_TYPE_LOSSLESS = 4,
};

class KTLEncGenConfig {
  public:
    // Settings as after construction: mode 1, layout 5, dialnorm -31, the default primary
    // stereo downmix coefficients (not marked defined), everything else off or 0.
    explicit KTLEncGenConfig(Config_type& owner);
    KTLEncGenConfig(const KTLEncGenConfig&) = delete;
    KTLEncGenConfig& operator=(const KTLEncGenConfig&) = delete;

    // ---- setters (true unless said)
    bool SetEncodeMode(unsigned int mode);
    bool SetConfigChType(unsigned int layout);
    bool SetBitrate(unsigned int bitsPerSecond);
    bool SetSampleRate(unsigned int hz);
    bool SetBitWidth(unsigned int bits); // false unless 16 to 24
    bool SetDialNorm(int dB);            // false unless -31 to -1
    bool SetEnableDRC();
    bool SetDRCProfile(unsigned int profile); // false above 5; 1 to 5 also turn DRC on
    bool SetLossLessEncodeType();
    bool SetEncodeType(unsigned int type, bool on); // single types 1, 2, 4 only
    bool GetEncodeType(unsigned int type) const;
    bool SetEnableLFE1(bool on);
    bool SetEnableAttenuateRearCh3dB(bool on);
    bool SetEnableCoreX96XLLCombo(bool on);
    bool SetEnableESPhaseShift(bool on);
    bool SetEnableTestDownMixSaturation(bool on);
    bool SetBandLimitRatio(float ratio);
    bool SetHDTimeCodeRate(unsigned int code);
    bool SetHDTimeCodeStart(std::string& start);
    bool SetHDTimeCodeRef(std::string& ref);
    // Stores the code; false (texts unchanged) when start is empty.
    bool SetHDTimeCode(unsigned int code, std::string& start, std::string& ref);
    // Magnitudes of rows Lo, Ro in the order C, L, R, Ls, Rs, LFE1; false (nothing stored)
    // when a value is not a number.
    bool SetPrmStereoDwnMixCoeff(float coeffs[2][6]);
    // Magnitudes of rows C, L, R, Ls, Rs, LFE1 (scale, then up to two ES inputs); false unless
    // the layout is 9 or more, or when a value is not a number.
    bool SetESDwnMixCoeff(float coeffs[6][3]);
    bool SetMixOutPrmScale(float dB); // false (nothing stored) for a value not a number
    bool SetDefaultPrmStereoDownMix();
    bool CheckCFgForLFE1(unsigned int layout) const;

    // ---- generation
    bool Init();
    // The first failing check writes its message through the owner's kWARN and gives false.
    bool PreVerifyConfig();
    // Sets text to the configuration text and answers true; false (text untouched) when the
    // settings do not describe an encode the configuration file can carry.
    bool GenerateConfigStream(std::string& text);

    // ---- block writers: each sets text to its block
    bool CreatePrmDownMixMatrix(std::string& text) const;
    bool CreateESDownMixMatrix(std::string& text) const;
    bool Create51MixMatrix(std::string& text) const;
    bool CreateChSetBlock(std::string& text) const;
    bool CreateLossyBlock(std::string& text) const;
    bool CreateLBRBlock(std::string& text) const;
    bool CreateLossLessBlock(std::string& text) const;
    bool CreatePackageBlock(std::string& text) const;

    Config_type* m_pOwner;
    uint32_t m_nuEncodeMode = 1;  // 1 to 6
    uint32_t m_nuEncodeTypes = 0; // KTLGEN_TYPE_ bits
    uint32_t m_nuChType = 5;      // channel layout 1 to 16
    bool m_bLFE1 = false;
    uint32_t m_nuSampleRate = 0; // Hz
    uint32_t m_nuBitWidth = 0;   // bits per sample
    uint32_t m_nuBitrate = 0;    // bits per second
    int32_t m_nDialNorm = -31;   // -31 to -1
    bool m_bDRC = false;
    uint32_t m_nuDRCProfile = 0; // 0 to 5
    bool m_bSecondaryAudio = false;
    bool m_bLBREmbedStereo = false; // no setter sets it
    float m_rBandLimitRatio = 0.0f;
    bool m_bESPhaseShift = false;
    bool m_bAttenuateRearCh = false;
    bool m_bCoreX96XLLCombo = false;
    bool m_bPrmStereoDwnMix = false;
    float m_rPrmStereoDwnMix[2][6] = {}; // dB of attenuation, rows Lo, Ro
    bool m_bESDwnMix = false;
    float m_rESDwnMix[6][3] = {};   // dB of attenuation, rows C, L, R, Ls, Rs, LFE1
    float m_rMixOutPrmScale = 0.0f; // dB
    std::string m_sTCStart;
    std::string m_sTCRef;
    uint32_t m_nuTCRate = 0; // timecode rate code 0 to 12
    bool m_bTestDownMixSaturation = false;

  private:
    const char* ModeName() const;
};
