#include "encconfig/DriverLink.h"

#include "encconfig/ConfigType.h"
#include "lossless/KTLEncTimeDProc.h"

namespace ktldrv {

namespace {
[[noreturn]] void Missing(Config_type& cfg, const char* service)
{
    cfg.kERROR("Encoder component not available: the encode driver's %s is not built", service);
}
}  // namespace

int64_t ReportCodecDelay(const Config_type& cfg)
{
    const int64_t offset = cfg.m_nStartSSMRefOffset;
    if (cfg.GetEncodeMode(KTLENC_MODE_LBR)) return offset;
    const int frames = cfg.m_nFrameSize > 512 ? 1 : 2;
    return offset + static_cast<int64_t>(frames) * cfg.m_pEncTimeDProc->GetFrmSize();
}

void Init(Config_type& cfg) { Missing(cfg, "Init"); }
void KTLEncodeFrame(Config_type& cfg, bool, unsigned) { Missing(cfg, "KTLEncodeFrame"); }
void CreateKTLHDHeader(Config_type& cfg) { Missing(cfg, "CreateKTLHDHeader"); }
void CreateKTLHDAppendix(Config_type& cfg) { Missing(cfg, "CreateKTLHDAppendix"); }

bool InitializeLBREngine(Config_type& cfg)
{
    Missing(cfg, "low-bit-rate engine Initialize");
}

bool KTLGetPBR(Config_type& cfg, int&, int&) { Missing(cfg, "KTLGetPBR"); }
int KTLGetPBRByTimeInterval(Config_type& cfg, int, int) { Missing(cfg, "KTLGetPBRByTimeInterval"); }
int KTLGetPBRByFrameIndex(Config_type& cfg, int) { Missing(cfg, "KTLGetPBRByFrameIndex"); }
int KTLGetTotalEncodeTime(Config_type& cfg) { Missing(cfg, "KTLGetTotalEncodeTime"); }
int KTLGetTotalEncodeFrame(Config_type& cfg) { Missing(cfg, "KTLGetTotalEncodeFrame"); }

}  // namespace ktldrv
