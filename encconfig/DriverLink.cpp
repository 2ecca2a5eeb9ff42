#include "encconfig/DriverLink.h"

#include "encconfig/ConfigType.h"
#include "lossless/KTLEncChSetObj.h"
#include "lossless/KTLEncTimeDProc.h"
#include "streamformat/SubStrmConv.h"

namespace ktldrv {

namespace {
[[noreturn]] void Missing(Config_type& cfg, const char* service)
{
    cfg.kERROR("Encoder component not available: the encode driver's %s is not built", service);
}

// The set's mask may be used for the surround tests: a defined channel configuration with
// its mask in use, and (unless any set may answer) the primary set.
bool AltSrrdPreconditions(const CKTLEncChSetObj& set, bool anySet)
{
    if (set.GetMode(KTLCHSETOBJ_MODE_CHMASK_UNDEFINED)) return false;
    if (!set.GetChMaskEnabledFlag()) return false;
    return anySet || set.GetMode(KTLCHSETOBJ_MODE_PRIMARY);
}
}  // namespace

void CheckPackage(Config_type& cfg) { Missing(cfg, "CheckPackage"); }
int CheckMatrix(Config_type& cfg) { Missing(cfg, "CheckMatrix"); }
void CheckChSetObjs(Config_type& cfg) { Missing(cfg, "CheckChSetObjs"); }
void CheckMixConfig(Config_type& cfg) { Missing(cfg, "CheckMixConfig"); }
void CheckSpkrRemap(Config_type& cfg) { Missing(cfg, "CheckSpkrRemap"); }
void CheckSpkrConfig(Config_type& cfg) { Missing(cfg, "CheckSpkrConfig"); }
int CrossCheck(Config_type& cfg) { Missing(cfg, "CrossCheck"); }

void CheckMixConfigEmbDMix(Config_type& cfg)
{
    // Nothing to check against the embedded down-mixes without mix configurations.
    if (cfg.m_MixConfigs.empty()) return;
    Missing(cfg, "CheckMixConfigEmbDMix");
}

bool ChSetHasCorePrmCh(const CKTLEncChSetObj& set)
{
    return (set.m_nChMask1 & (KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS)) != 0;
}

bool PrmChSetHasCoreAltSrrdPrmCh(const CKTLEncChSetObj& set, bool anySet)
{
    if (!AltSrrdPreconditions(set, anySet)) return false;
    const uint32_t m = set.m_nChMask1;
    if (m & (KTL_CH_LS | KTL_CH_RS | KTL_CH_CS)) return false;
    const bool side = (m & KTL_CH_LSS) && (m & KTL_CH_RSS);
    const bool rear = (m & KTL_CH_LSR) && (m & KTL_CH_RSR);
    return side || rear;
}

bool PrmChSetHasCoreAltSrrdCsPrmCh(const CKTLEncChSetObj& set, bool anySet)
{
    if (!AltSrrdPreconditions(set, anySet)) return false;
    const uint32_t m = set.m_nChMask1;
    if (m & (KTL_CH_LS | KTL_CH_RS | KTL_CH_LSS | KTL_CH_RSS | KTL_CH_LSR | KTL_CH_RSR)) return false;
    return (m & KTL_CH_CS) != 0;
}

bool DerivePrmChDwnMixFromEmbedStereo(Config_type& cfg, CKTLEncChSetObj&, CKTLEncChSetObj&)
{
    Missing(cfg, "DerivePrmChDwnMixFromEmbedStereo");
}

void DumpChSetInfo(Config_type& cfg, const CKTLEncChSetObj&)
{
    Missing(cfg, "channel-set DumpInfo");
}

bool GetChSetChIndexByChMask(const Config_type& cfg, uint32_t mask, unsigned& channel,
                             unsigned& set)
{
    for (size_t s = 0; s < cfg.m_ChSetObjs.size(); ++s) {
        const uint32_t m = cfg.m_ChSetObjs[s]->m_nChMask1;
        if ((m & mask) == 0) continue;
        unsigned pos = 0;
        for (uint32_t bit = 1; bit != 0 && (bit & mask) == 0; bit <<= 1)
            if (m & bit) ++pos;
        channel = pos;
        set = static_cast<unsigned>(s);
        return true;
    }
    return false;
}

int SetFrmSize(Config_type& cfg, int frameSize)
{
    cfg.m_nDrvFrmSize = frameSize;
    return static_cast<int>(cfg.m_ChSetObjs.size());
}

int ChangeBufferSize(Config_type& cfg, float seconds)
{
    cfg.m_rDrvBufferTime = seconds;
    return static_cast<int>(cfg.m_ChSetObjs.size());
}

int GetFrmSize(const Config_type& cfg)
{
    const int32_t fs = cfg.m_pEncTimeDProc->m_nMaxFs != 0 ? cfg.m_pEncTimeDProc->m_nMaxFs
                                                          : cfg.m_nMaxSampleRate;
    if (fs > 192000) return cfg.m_nFrameSize * 4;
    if (fs > 96000) return cfg.m_nFrameSize * 2;
    return cfg.m_nFrameSize;
}

int64_t ReportCodecDelay(const Config_type& cfg)
{
    const int64_t offset = cfg.m_nStartSSMRefOffset;
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR)) return offset;
    const int frames = cfg.m_nFrameSize > 512 ? 1 : 2;
    return offset + static_cast<int64_t>(frames) * GetFrmSize(cfg);
}

void Init(Config_type& cfg) { Missing(cfg, "Init"); }
void KTLEncodeFrame(Config_type& cfg, bool, unsigned) { Missing(cfg, "KTLEncodeFrame"); }
void CreateKTLHDHeader(Config_type& cfg) { Missing(cfg, "CreateKTLHDHeader"); }
void CreateKTLHDAppendix(Config_type& cfg) { Missing(cfg, "CreateKTLHDAppendix"); }

bool InitializeLBREngine(Config_type& cfg)
{
    Missing(cfg, "low-bit-rate engine Initialize");
}

CSampleBin<int>* GetDataIn(Config_type& cfg, const std::string& label)
{
    const size_t dot = label.rfind('.');
    if (label.empty() || dot == std::string::npos || dot == 0 || dot + 1 == label.size())
        cfg.kERROR("Label is badly formed");
    const std::string setName = label.substr(0, dot);
    const std::string chName = label.substr(dot + 1);
    if (CKTLEncChSetObj* set = cfg.FindChSetObj(setName)) {
        for (CSampleBin<int>* bin : set->m_Channels)
            if (bin->m_sLabel == chName) return bin;
    }
    cfg.kWARN("Could not find (%s)\n", label.c_str());
    return nullptr;
}

CSampleBin<int>* GetDataIn(Config_type& cfg, uint32_t mask)
{
    for (CKTLEncChSetObj* set : cfg.m_ChSetObjs)
        for (CSampleBin<int>* bin : set->m_Channels)
            if (bin->m_nChMask == mask) return bin;
    cfg.kERROR("Channel is not specified");
}

CSampleBin<int>* GetDataInByChIndex(Config_type& cfg, unsigned index)
{
    unsigned base = 0;
    for (CKTLEncChSetObj* set : cfg.m_ChSetObjs) {
        if (index < base + set->m_Channels.size()) return set->m_Channels[index - base];
        base += static_cast<unsigned>(set->m_Channels.size());
    }
    cfg.kERROR("Channel index %d is not specified in configuration", static_cast<int>(index));
}

char** GetNamesOut(Config_type& cfg)
{
    cfg.m_NamesOut.clear();
    for (CKTLEncChSetObj* set : cfg.m_ChSetObjs)
        for (CSampleBin<int>* bin : set->m_Channels)
            cfg.m_NamesOut.push_back(set->m_sObjName + "." + bin->m_sLabel);
    cfg.m_NamesOutPtrs.clear();
    for (std::string& s : cfg.m_NamesOut) cfg.m_NamesOutPtrs.push_back(s.data());
    cfg.m_NamesOutPtrs.push_back(nullptr);
    return cfg.m_NamesOutPtrs.data();
}

}  // namespace ktldrv

namespace ktldrv {
bool KTLGetPBR(Config_type& cfg, int&, int&) { Missing(cfg, "KTLGetPBR"); }
int KTLGetPBRByTimeInterval(Config_type& cfg, int, int) { Missing(cfg, "KTLGetPBRByTimeInterval"); }
int KTLGetPBRByFrameIndex(Config_type& cfg, int) { Missing(cfg, "KTLGetPBRByFrameIndex"); }
int KTLGetTotalEncodeTime(Config_type& cfg) { Missing(cfg, "KTLGetTotalEncodeTime"); }
int KTLGetTotalEncodeFrame(Config_type& cfg) { Missing(cfg, "KTLGetTotalEncodeFrame"); }
}  // namespace ktldrv
