/*
 * Passes the configuration's engine calls on to the encode driver it holds in m_pEncTimeDProc,
 * which must be set before any of them is made. The bit-rate and total queries and the
 * low-bit-rate set-up have no engine behind them and end in kERROR with the service's name.
 */
#include "encconfig/DriverLink.h"

#include "encconfig/ConfigType.h"
#include "lossless/KTLEncTimeDProc.h"

namespace ktldrv {

namespace {
[[noreturn]] void Missing(Config_type& cfg, const char* service)
{
    // kERROR has to leave by an exception: callers of Missing with a result type have no return
    // statement.
    cfg.kERROR("Encoder component not available: the encode driver's %s is not built", service);
}
}  // namespace

int64_t ReportCodecDelay(const Config_type& cfg)
{
    return cfg.m_pEncTimeDProc->ReportCodecDelay();
}

void RefuseUnbuiltEngines(const Config_type& cfg) { cfg.m_pEncTimeDProc->RefuseUnbuiltEngines(); }
void Init(Config_type& cfg) { cfg.m_pEncTimeDProc->Init(); }
void KTLEncodeFrame(Config_type& cfg, bool last, unsigned samples) { cfg.m_pEncTimeDProc->KTLEncodeFrame(last, samples); }
void CreateKTLHDHeader(Config_type& cfg) { cfg.m_pEncTimeDProc->CreateKTLHDHeader(); }
void CreateKTLHDAppendix(Config_type& cfg) { cfg.m_pEncTimeDProc->CreateKTLHDAppendix(); }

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
