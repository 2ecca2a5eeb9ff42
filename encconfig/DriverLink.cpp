#include "encconfig/DriverLink.h"

#include <algorithm>
#include <climits>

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

bool KTLGetPBR(Config_type& cfg, int& peak, int& average)
{
    return cfg.m_pEncTimeDProc->KTLGetPBR(peak, average);
}

int KTLGetPBRByTimeInterval(Config_type& cfg, int startMs, int endMs)
{
    return cfg.m_pEncTimeDProc->KTLGetPBRByTimeInterval(startMs, endMs);
}

int KTLGetPBRByFrameIndex(Config_type& cfg, int frame)
{
    return cfg.m_pEncTimeDProc->KTLGetPBRByFrameIndex(frame);
}

// Milliseconds beyond the C interface's int (about 24.8 days) read as its largest value.
int KTLGetTotalEncodeTime(Config_type& cfg)
{
    return static_cast<int>(std::min<unsigned>(cfg.m_pEncTimeDProc->KTLGetTotalEncodeTime(), INT_MAX));
}

int KTLGetTotalEncodeFrame(Config_type& cfg)
{
    return cfg.m_pEncTimeDProc->KTLGetTotalEncodeFrame();
}

}  // namespace ktldrv
