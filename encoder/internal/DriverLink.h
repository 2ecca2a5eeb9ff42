// The calls the encoder configuration makes into the encode driver: the frame loop (Init,
// encoding, container header and appendix), the peak-bit-rate figures, and the set-up of the
// low-bit-rate engine (made only for a low-bit-rate encode). The driver's
// checks, channel lookups and input services and the channel sets' own queries are called
// directly on CKTLEncTimeDProc and CKTLEncChSetObj. Nothing here owns anything.
#pragma once

#include <cstdint>
#include <string>

class Config_type;

namespace ktldrv {

// Codec delay in samples: the start-to-reference offset plus the core's look-ahead frames.
int64_t ReportCodecDelay(const Config_type& cfg);

// Engine services of an encode. RefuseUnbuiltEngines ends, by name, an encode that needs a part
// of the lossy road this build does not have. InitializeLBREngine makes the low-bit-rate engine
// and sets it up; false (reason logged) when it cannot.
void RefuseUnbuiltEngines(const Config_type& cfg);
void Init(Config_type& cfg);
void KTLEncodeFrame(Config_type& cfg, bool last, unsigned samples);
void CreateKTLHDHeader(Config_type& cfg);
void CreateKTLHDAppendix(Config_type& cfg);
bool InitializeLBREngine(Config_type& cfg);
// What the low-bit-rate engine's last set-up logged (its refusal reasons); empty without one.
std::string LBREngineInitializeLog(const Config_type& cfg);

// Peak-bit-rate figures and totals of the finished encode, answered by the driver: peak and
// average in kbit/s, the interval and frame rates in bit/s.
bool KTLGetPBR(Config_type& cfg, int& peak, int& average);
int KTLGetPBRByTimeInterval(Config_type& cfg, int startMs, int endMs);
int KTLGetPBRByFrameIndex(Config_type& cfg, int frame);
int KTLGetTotalEncodeTime(Config_type& cfg);
int KTLGetTotalEncodeFrame(Config_type& cfg);

} // namespace ktldrv
