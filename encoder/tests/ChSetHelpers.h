// Channel sets built directly, as the channel-set check leaves them, for the tests of the
// stages that run after that check.
#pragma once

#include <cstdint>
#include <string>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/SubStrmConv.h"

namespace cfgtest {

// Channel labels by channel-mask bit 0-10 (C L R Ls Rs LFE1 Cs Lsr Rsr Lss Rss).
inline const char* ChLabel(int bit) {
    static const char* const labels[] = {"C", "L", "R", "Ls", "Rs", "LFE", "Cs", "Lsr", "Rsr", "Lss", "Rss"};
    return bit < 11 ? labels[bit] : "X";
}

// Appends a channel set with one channel per mask bit (in mask order), its layout code, LFE
// flag from the mask, and the input channel count of the driver raised by its channels.
inline CKTLEncChSetObj* AddSet(CKTLEncTimeDProc& driver, const std::string& name, uint32_t mask, int bits,
                               int rate, int amode) {
    Config_type& cfg = driver.m_Config;
    auto* set = new CKTLEncChSetObj(cfg, name);
    for (int b = 0; b < 28; ++b) {
        if ((mask >> b & 1u) == 0) continue;
        CSampleBin<int>* bin = set->AddChannel(ChLabel(b), "");
        bin->m_nChMask = 1u << b;
    }
    set->m_nChMask1 = mask;
    set->m_nBitWidth = bits;
    set->m_nFsChSet = rate;
    set->m_nAMODE = amode;
    set->m_bLFE = (mask & KTL_CH_LFE1) != 0;
    set->SetMode(KTLCHSETOBJ_MODE_CHMASK_ENABLED, true);
    if (cfg.m_ChSetObjs.empty()) set->SetMode(KTLCHSETOBJ_MODE_PRIMARY, true);
    cfg.m_ChSetObjs.push_back(set);
    driver.m_nuTotalNumCh += set->m_nNumCh;
    driver.m_nMaxFs = cfg.m_ChSetObjs[0]->m_nFsChSet;
    return set;
}

constexpr uint32_t kMask51 = 0x3F; // C L R Ls Rs LFE1
constexpr uint32_t kMask50 = 0x1F; // C L R Ls Rs
constexpr uint32_t kMaskLR = 0x06; // L R

// The summary flags and check-done flag the configuration check leaves.
inline void MarkChecked(Config_type& cfg) {
    cfg.m_bLossy = cfg.GetEncodeMode(KTLENC_MODE_LOSSY);
    cfg.m_bLossless = cfg.GetEncodeMode(KTLENC_MODE_LOSSLESS);
    cfg.m_bLossyLossless = cfg.m_bLossy && cfg.m_bLossless;
    cfg.m_bCheckDone = true;
}

// Validation then parameter derivation, as the interface runs them; the last message when
// either fails, else empty.
inline std::string ValidateAndDerive(CKTLEncTimeDProc& driver) {
    Config_type& cfg = driver.m_Config;
    try {
        cfg.ValidateConfigStream(driver);
        cfg.SetEncodingParameters(driver);
    } catch (const char*) {
        return cfg.GetLastMessage();
    }
    return "";
}

} // namespace cfgtest
