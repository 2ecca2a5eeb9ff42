// The encode driver: the per-encode frame loop over the channel sets.
#pragma once

#include <cstdint>

class Config_type;
class CKTLEncLBREngine;

// Owned by the Config_type it is constructed with. This declares the state the encoder
// configuration reads; the frame loop and the checks are built on it.
class CKTLEncTimeDProc {
public:
    explicit CKTLEncTimeDProc(Config_type& config);
    ~CKTLEncTimeDProc();
    CKTLEncTimeDProc(const CKTLEncTimeDProc&) = delete;
    CKTLEncTimeDProc& operator=(const CKTLEncTimeDProc&) = delete;

    Config_type& m_Config;
    uint32_t m_nuTotalNumCh = 0;        // input channels of all sets (CheckChSetObjs)
    int32_t m_nMaxFs = 0;               // highest channel-set sample rate
    bool m_bOutputStarted = false;      // first encoded output buffer assembled
    bool m_bFlushFinished = false;      // last call's flush and the blackout frame done
    CKTLEncLBREngine* m_pLBREngine = nullptr;  // low-bit-rate engine, owned
};
