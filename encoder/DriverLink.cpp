#include "encoder/internal/DriverLink.h"

#include <algorithm>
#include <climits>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncLBREngine.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace ktldrv {

int64_t ReportCodecDelay(const Config_type& cfg) {
    return cfg.m_pEncTimeDProc->ReportCodecDelay();
}

void RefuseUnbuiltEngines(const Config_type& cfg) {
    cfg.m_pEncTimeDProc->RefuseUnbuiltEngines();
}
void Init(Config_type& cfg) {
    cfg.m_pEncTimeDProc->Init();
}
void KTLEncodeFrame(Config_type& cfg, bool last, unsigned samples) {
    cfg.m_pEncTimeDProc->KTLEncodeFrame(last, samples);
}
void CreateKTLHDHeader(Config_type& cfg) {
    cfg.m_pEncTimeDProc->CreateKTLHDHeader();
}
void CreateKTLHDAppendix(Config_type& cfg) {
    cfg.m_pEncTimeDProc->CreateKTLHDAppendix();
}

bool InitializeLBREngine(Config_type& cfg) {
    return cfg.m_pEncTimeDProc->InitializeLBREngine();
}

std::string LBREngineInitializeLog(const Config_type& cfg) {
    const CKTLEncLBREngine* engine = cfg.m_pEncTimeDProc->m_pLBREngine;
    return engine != nullptr ? engine->GetInitializeLog() : std::string();
}

bool KTLGetPBR(Config_type& cfg, int& peak, int& average) {
    return cfg.m_pEncTimeDProc->KTLGetPBR(peak, average);
}

int KTLGetPBRByTimeInterval(Config_type& cfg, int startMs, int endMs) {
    return cfg.m_pEncTimeDProc->KTLGetPBRByTimeInterval(startMs, endMs);
}

int KTLGetPBRByFrameIndex(Config_type& cfg, int frame) {
    return cfg.m_pEncTimeDProc->KTLGetPBRByFrameIndex(frame);
}

// Milliseconds beyond the C interface's int (about 24.8 days) read as its largest value.
int KTLGetTotalEncodeTime(Config_type& cfg) {
    return static_cast<int>(std::min<unsigned>(cfg.m_pEncTimeDProc->KTLGetTotalEncodeTime(), INT_MAX));
}

int KTLGetTotalEncodeFrame(Config_type& cfg) {
    return cfg.m_pEncTimeDProc->KTLGetTotalEncodeFrame();
}

} // namespace ktldrv
