/*
 * Wraps the driver object in free functions in namespace ktldrv. Each one takes a CKTLEncTimeDProc
 * by reference and hands the call on, keeping no state of its own, so results and call order are
 * governed by the driver. Two add something: the engine log copes with a missing engine, and the
 * total time is limited to the range of int.
 */
#include "encoder/internal/DriverLink.h"

#include <algorithm>
#include <climits>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncLBREngine.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace ktldrv {

int64_t ReportCodecDelay(const CKTLEncTimeDProc& driver) {
    return driver.ReportCodecDelay();
}

void RefuseUnbuiltEngines(const CKTLEncTimeDProc& driver) {
    driver.RefuseUnbuiltEngines();
}
void Init(CKTLEncTimeDProc& driver) {
    driver.Init();
}
void KTLEncodeFrame(CKTLEncTimeDProc& driver, bool last, unsigned samples) {
    driver.KTLEncodeFrame(last, samples);
}
void CreateKTLHDHeader(CKTLEncTimeDProc& driver) {
    driver.CreateKTLHDHeader();
}
void CreateKTLHDAppendix(CKTLEncTimeDProc& driver) {
    driver.CreateKTLHDAppendix();
}

bool InitializeLBREngine(CKTLEncTimeDProc& driver) {
    return driver.InitializeLBREngine();
}

// Before an engine exists the result is an empty string, so callers needn't test for one.
std::string LBREngineInitializeLog(const CKTLEncTimeDProc& driver) {
    const CKTLEncLBREngine* engine = driver.m_pLBREngine;
    return engine != nullptr ? engine->GetInitializeLog() : std::string();
}

bool KTLGetPBR(CKTLEncTimeDProc& driver, int& peak, int& average) {
    return driver.KTLGetPBR(peak, average);
}

int KTLGetPBRByTimeInterval(CKTLEncTimeDProc& driver, int startMs, int endMs) {
    return driver.KTLGetPBRByTimeInterval(startMs, endMs);
}

int KTLGetPBRByFrameIndex(CKTLEncTimeDProc& driver, int frame) {
    return driver.KTLGetPBRByFrameIndex(frame);
}

// Milliseconds beyond the C interface's int (about 24.8 days) read as its largest value.
int KTLGetTotalEncodeTime(CKTLEncTimeDProc& driver) {
    // The minimum is taken as unsigned, before the cast. 3000000000 thus becomes 2147483647 rather
    // than a negative number.
    return static_cast<int>(std::min<unsigned>(driver.KTLGetTotalEncodeTime(), INT_MAX));
}

int KTLGetTotalEncodeFrame(CKTLEncTimeDProc& driver) {
    return driver.KTLGetTotalEncodeFrame();
}

} // namespace ktldrv
