// Peak-bit-rate figures of the lossless part of a stream: regions between branch points, the
// rates a 128 kB buffer needs, and the queries of the finished encode.
//
// Until the analysis is joined to the driver, no regions are built, the container carries no
// peak-bit-rate figures, and every query fails with a message naming what is missing.
#include "lossless/KTLEncTimeDProc.h"

#include "encconfig/ConfigType.h"

namespace {
[[noreturn]] void PBRMissing(Config_type& cfg, const char* query)
{
    cfg.kERROR("Encoder component not available: the peak-bit-rate figures (%s) are not built", query);
}
}  // namespace

bool CKTLEncTimeDProc::InitCalPBR() { return true; }
bool CKTLEncTimeDProc::CalPBR() { return false; }
bool CKTLEncTimeDProc::KTLGetPBR(int&, int&) { PBRMissing(m_Config, "KTLGetPBR"); }
int CKTLEncTimeDProc::KTLGetVBRPeakBitRate(int, int) { PBRMissing(m_Config, "KTLGetVBRPeakBitRate"); }
int CKTLEncTimeDProc::KTLGetVBRPeakBitRate(int) { PBRMissing(m_Config, "KTLGetVBRPeakBitRate"); }
int CKTLEncTimeDProc::KTLGetPBRByTimeInterval(int, int) { PBRMissing(m_Config, "KTLGetPBRByTimeInterval"); }
int CKTLEncTimeDProc::KTLGetPBRByFrameIndex(int) { PBRMissing(m_Config, "KTLGetPBRByFrameIndex"); }
unsigned CKTLEncTimeDProc::KTLGetTotalEncodeTime() { PBRMissing(m_Config, "KTLGetTotalEncodeTime"); }
int CKTLEncTimeDProc::KTLGetTotalEncodeFrame() { PBRMissing(m_Config, "KTLGetTotalEncodeFrame"); }
