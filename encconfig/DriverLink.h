// The calls the encoder configuration makes into the encode driver and its channel sets.
//
// Each function here stands for one service of the encode driver (CKTLEncTimeDProc) or of a
// channel set (CKTLEncChSetObj). Services whose result follows from the configuration's own
// data are computed here from that data. Services that need the driver's engines fail through
// Config_type::kERROR with a text naming the missing service, so an encode that reaches one
// stops with a clear message instead of a silent success. Nothing here owns anything.
#pragma once

#include <cstdint>
#include <string>

#include "lossless/SampleBin.h"

class Config_type;
class CKTLEncChSetObj;

namespace ktldrv {

// Structural checks of the configuration, in the order the configuration check runs them.
void CheckPackage(Config_type& cfg);
int CheckMatrix(Config_type& cfg);
void CheckChSetObjs(Config_type& cfg);
void CheckMixConfig(Config_type& cfg);
void CheckSpkrRemap(Config_type& cfg);
void CheckSpkrConfig(Config_type& cfg);
int CrossCheck(Config_type& cfg);
void CheckMixConfigEmbDMix(Config_type& cfg);

// Channel-set queries over the set's channel mask and mode bits.
bool ChSetHasCorePrmCh(const CKTLEncChSetObj& set);
bool PrmChSetHasCoreAltSrrdPrmCh(const CKTLEncChSetObj& set, bool anySet);
bool PrmChSetHasCoreAltSrrdCsPrmCh(const CKTLEncChSetObj& set, bool anySet);
bool DerivePrmChDwnMixFromEmbedStereo(Config_type& cfg, CKTLEncChSetObj& set,
                                      CKTLEncChSetObj& stereoSet);
void DumpChSetInfo(Config_type& cfg, const CKTLEncChSetObj& set);

// The first set (in set order) carrying the channel-mask bit: set index and the channel's
// position among the set's mask bits from bit 0 up. False (outputs untouched) when none.
bool GetChSetChIndexByChMask(const Config_type& cfg, uint32_t mask, unsigned& channel,
                             unsigned& set);

// Frame size and buffering handed to the channel sets; codec delay in samples.
int SetFrmSize(Config_type& cfg, int frameSize);
int ChangeBufferSize(Config_type& cfg, float seconds);
int64_t ReportCodecDelay(const Config_type& cfg);
int GetFrmSize(const Config_type& cfg);

// Engine services of an encode.
void Init(Config_type& cfg);
void KTLEncodeFrame(Config_type& cfg, bool last, unsigned samples);
void CreateKTLHDHeader(Config_type& cfg);
void CreateKTLHDAppendix(Config_type& cfg);
bool InitializeLBREngine(Config_type& cfg);

// Input channel lookups.
CSampleBin<int>* GetDataIn(Config_type& cfg, const std::string& label);
CSampleBin<int>* GetDataIn(Config_type& cfg, uint32_t mask);
CSampleBin<int>* GetDataInByChIndex(Config_type& cfg, unsigned index);
char** GetNamesOut(Config_type& cfg);

}  // namespace ktldrv

namespace ktldrv {
// Peak-bit-rate figures and totals of the finished encode.
bool KTLGetPBR(Config_type& cfg, int& peak, int& average);
int KTLGetPBRByTimeInterval(Config_type& cfg, int startMs, int endMs);
int KTLGetPBRByFrameIndex(Config_type& cfg, int frame);
int KTLGetTotalEncodeTime(Config_type& cfg);
int KTLGetTotalEncodeFrame(Config_type& cfg);
}  // namespace ktldrv
