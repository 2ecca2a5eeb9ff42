// One channel set of the encode input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lossless/SampleBin.h"

class Config_type;
class CMatrix;

// Mode bits of a channel set (m_nMode).
enum : unsigned int {
    KTLCHSETOBJ_MODE_PRIMARY = 1,
    KTLCHSETOBJ_MODE_DWNMIX_ENABLED = 2,
    KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED = 4,
    KTLCHSETOBJ_MODE_HIERARCHICAL = 8,
    KTLCHSETOBJ_MODE_CHMASK_ENABLED = 16,
    KTLCHSETOBJ_MODE_ACTIVE_REPLACE_SET = 32,
    KTLCHSETOBJ_MODE_EMBED_STEREO_SET = 64,
    KTLCHSETOBJ_MODE_CHMASK_UNDEFINED = 128,
};

// A channel set: created by the configuration-file reader from a BEGIN CHSETOBJ line, filled
// by the lines that follow it, owned by the configuration's list of channel sets. It owns its
// channels (sample bins), in CHANNEL-line order.
class CKTLEncChSetObj {
public:
    CKTLEncChSetObj(Config_type& config, std::string name);
    ~CKTLEncChSetObj();
    CKTLEncChSetObj(const CKTLEncChSetObj&) = delete;
    CKTLEncChSetObj& operator=(const CKTLEncChSetObj&) = delete;

    // Appends a channel with its label and speaker identifier; the set owns it.
    CSampleBin<int>* AddChannel(const std::string& label, const std::string& speaker);

    void SetMode(unsigned int bit, bool on);
    bool GetMode(unsigned int bit) const;
    void SetDownMixFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_DWNMIX_ENABLED, on); }
    void SetDownMixEmbeddedFlag(bool on) { SetMode(KTLCHSETOBJ_MODE_DWNMIX_EMBEDDED, on); }
    bool GetDownMixFlag() const { return GetMode(KTLCHSETOBJ_MODE_DWNMIX_ENABLED); }
    bool GetChMaskEnabledFlag() const { return GetMode(KTLCHSETOBJ_MODE_CHMASK_ENABLED); }

    Config_type& m_Config;
    std::string m_sObjName;                       // name of the BEGIN CHSETOBJ line
    std::vector<CSampleBin<int>*> m_Channels;     // owned, CHANNEL-line order
    unsigned int m_nNumCh = 0;                    // channel count
    uint32_t m_nuChMask = 0;                      // channel mask, one bit per channel
    int32_t m_nBitWidth = 0;                      // BITWIDTH
    int32_t m_nFsChSet = 0;                       // SAMPLERATE in Hz
    std::string m_sMatrixTag;                     // DOWNMIX_MATRIX name
    CMatrix* m_pDownMixMatrix = nullptr;          // linked by the cross-check; not owned
    int32_t m_nDownMixType = 0;                   // 1 = Lo/Ro stereo
    int32_t m_nAMODE = -1;                        // channel layout code
    bool m_bLFE = false;
    bool m_bES = false;
    std::vector<std::vector<CSampleBin<int>*>> m_BandInputs;  // input bins per frequency band
    unsigned int m_nMode = 0;                     // KTLCHSETOBJ_MODE_ bits
};
