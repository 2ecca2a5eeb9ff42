// The calls the encoder configuration makes into the encode driver: the frame loop (Init,
// encoding, container header and appendix), the peak-bit-rate figures, and the set-up of the
// low-bit-rate engine (made only for a low-bit-rate encode). The driver's
// checks, channel lookups and input services and the channel sets' own queries are called
// directly on CKTLEncTimeDProc and CKTLEncChSetObj. Nothing here owns anything.
#pragma once

#include <cstdint>
#include <string>

class CKTLEncTimeDProc;

namespace ktldrv {

// Codec delay in samples: the start-to-reference offset plus the core's look-ahead frames.
int64_t ReportCodecDelay(const CKTLEncTimeDProc& driver);

// Engine services of an encode. RefuseUnbuiltEngines ends, by name, an encode that needs a part
// of the lossy road this build does not have. InitializeLBREngine makes the low-bit-rate engine
// and sets it up; false (reason logged) when it cannot.
void RefuseUnbuiltEngines(const CKTLEncTimeDProc& driver);
void Init(CKTLEncTimeDProc& driver);
void KTLEncodeFrame(CKTLEncTimeDProc& driver, bool last, unsigned samples);
void CreateKTLHDHeader(CKTLEncTimeDProc& driver);
void CreateKTLHDAppendix(CKTLEncTimeDProc& driver);
bool InitializeLBREngine(CKTLEncTimeDProc& driver);
// What the low-bit-rate engine's last set-up logged (its refusal reasons); empty without one.
std::string LBREngineInitializeLog(const CKTLEncTimeDProc& driver);

// Peak-bit-rate figures and totals of the finished encode, answered by the driver: peak and
// average in kbit/s, the interval and frame rates in bit/s.
bool KTLGetPBR(CKTLEncTimeDProc& driver, int& peak, int& average);
int KTLGetPBRByTimeInterval(CKTLEncTimeDProc& driver, int startMs, int endMs);
int KTLGetPBRByFrameIndex(CKTLEncTimeDProc& driver, int frame);
int KTLGetTotalEncodeTime(CKTLEncTimeDProc& driver);
int KTLGetTotalEncodeFrame(CKTLEncTimeDProc& driver);

} // namespace ktldrv
