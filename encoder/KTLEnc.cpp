/*
 * Carries the encoder's C interface and the handle behind it, which pairs one configuration with
 * the encode driver that reads it. Nearly every call passes through a guard that turns a null
 * handle or an exception into a plain failure value, then runs a small lambda on the
 * configuration, on its generator, or on configuration and driver together. A client fills the
 * configuration from a stream or the generator, validates it, which also sets up the driver, and
 * then encodes frame by frame and collects the container parts. Failure texts are left in the
 * configuration for KTLEnc_GetLastError.
 */
#include "encoder/internal/KTLEncHandle.h"

#include <cstdio>
#include <type_traits>

#include "encoder/internal/DriverLink.h"
#include "encoder/internal/KTLEncGenConfig.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/EncReport.h"

CEnc::CEnc(KTLEncMsgCallback callback)
    : m_pConfig(new Config_type(callback)), m_pEncTimeDProc(new CKTLEncTimeDProc(*m_pConfig)) {
    // Comes last, when both halves of the handle exist.
    m_pConfig->SetOwner(this);
}

CEnc::~CEnc() {
    // The driver reads the configuration: it goes first.
    delete m_pEncTimeDProc;
    m_pEncTimeDProc = nullptr;
    delete m_pConfig;
    m_pConfig = nullptr;
}

namespace {

// Runs a call; a thrown text or any other exception becomes the failure value. A text that
// did not come through kERROR (which has already stored the explaining message) is kept as
// the last message. A call that also takes the encode driver is handed the handle's.
template <typename F> decltype(auto) Invoke(CEnc& h, F& call) {
    // The choice is made at compile time: the branch not taken is discarded, so a lambda needs to
    // accept just one of the two argument lists.
    if constexpr (std::is_invocable_v<F&, Config_type&>)
        return call(*h.m_pConfig);
    else
        return call(*h.m_pConfig, *h.m_pEncTimeDProc);
}

// R is fixed by the failure value or named by the caller, and the call's result is converted to
// it. A success does not clear the last message, and an exception that is not a C string stores
// none here, so the message can stem from an earlier call.
template <typename R, typename F> R Guard(CEnc* h, R failure, F call) {
    if (h == nullptr) return failure;
    try {
        return Invoke(*h, call);
    } catch (const char* text) {
        // "PROGRAM TERMINATED" is the general text thrown after the real explanation was stored;
        // copying it would overwrite that explanation.
        if (text != nullptr && std::string(text) != "PROGRAM TERMINATED") h->m_pConfig->m_sLastMessage = text;
        return failure;
    } catch (...) {
        return failure;
    }
}

// Parse-type calls: a thrown text is logged as information and becomes the last message.
template <typename F> int GuardParse(CEnc* h, F call) {
    // The result is 0 or -1 and nothing else.
    if (h == nullptr) return -1;
    try {
        // Whatever the call returns is dropped, so a call that reports failure by its return value
        // has to throw to be noticed, as KTLGenParseConfig does.
        Invoke(*h, call);
        return 0;
    } catch (const char* text) {
        try {
            // Logging can throw as well, for instance from a caller's stream. That is swallowed
            // here so that no exception leaves the C interface and the result stays -1.
            h->m_pConfig->kINFO("%s\n", text != nullptr ? text : "");
        } catch (...) {
        }
        return -1;
    } catch (...) {
        return -1;
    }
}

// The validation sequence of an encode: checks, parameters, driver set-up, summary.
void ValidateAll(Config_type& c, CKTLEncTimeDProc& d) {
    // The order matters: the stream is checked and unbuilt engines are refused before parameters
    // are derived, and the driver is initialised from those parameters. A throw in any step skips
    // the rest, so the summary appears only for a configuration that passed them all.
    c.ValidateConfigStream(d);
    ktldrv::RefuseUnbuiltEngines(d);
    c.SetEncodingParameters(d);
    ktldrv::Init(d);
    c.DumpInfo();
}

// Finds the set that holds a channel, counting channels by index over the whole configuration. An
// unknown index ends in kERROR, whose throw keeps the negative set number from being used as a
// subscript.
CKTLEncChSetObj* SetByIndex(Config_type& c, unsigned index) {
    int inSet = 0;
    const int s = c.GetObjectByChIndex(static_cast<int>(index), inSet);
    if (s < 0) c.kERROR("Channel index %d is not specified in configuration", static_cast<int>(index));
    return c.m_ChSetObjs[static_cast<size_t>(s)];
}

// As SetByIndex, but by channel-mask bit. The lookup also yields the channel's place, which is not
// needed because width and rate belong to the set.
CKTLEncChSetObj* SetByMask(Config_type& c, unsigned mask) {
    int ch = 0, s = 0;
    if (!c.GetChIndexFromChMask(mask, ch, s)) c.kERROR("Channel is not specified");
    return c.m_ChSetObjs[static_cast<size_t>(s)];
}

// One setting of the set holding a channel (found by index or by channel-mask bit).
bool ReadChSet(CEnc* h, unsigned key, unsigned* out, CKTLEncChSetObj* (*find)(Config_type&, unsigned),
               int32_t CKTLEncChSetObj::*field) {
    // The lookup throws before the assignment, so on failure the caller's variable keeps its old
    // value. The member pointer selects the field, which lets the four getters below share this
    // body.
    return Guard(h, false, [=](Config_type& c) {
        *out = static_cast<unsigned>(find(c, key)->*field);
        return true;
    });
}

} // namespace

// With parseOnly the configuration is generated and parsed but the driver is not set up;
// KTLEnc_ValidateConfigStream can then do that as a separate step.
int CEnc::KTLGenParseConfig(bool parseOnly) {
    return GuardParse(this, [parseOnly](Config_type& c, CKTLEncTimeDProc& d) {
        // Throwing turns the false result into a logged text and -1, since GuardParse ignores
        // return values.
        if (!c.GenParseConfigStream()) g_encReport.Fail("No configuration was generated");
        if (!parseOnly) ValidateAll(c, d);
    });
}

namespace {

// Runs one call on the configuration's generator as Guard does.
template <typename F> bool GuardGen(CEnc* h, F call) {
    // False therefore has three sources: a null handle, a setting the generator turned down, or an
    // exception. Only the last can leave a text through Guard.
    return Guard(h, false, [&call](Config_type& c) { return call(*c.m_pGenConfig); });
}

} // namespace

bool CEnc::KTLSetGenConfigChType(unsigned int layout) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetConfigChType(layout); });
}

bool CEnc::KTLSetGenConfigEnableLFE1(bool on) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetEnableLFE1(on); });
}

bool CEnc::KTLSetGenConfigBitrate(unsigned int bitsPerSecond) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetBitrate(bitsPerSecond); });
}

bool CEnc::KTLSetGenConfigLossLess() {
    return GuardGen(this, [](KTLEncGenConfig& g) { return g.SetLossLessEncodeType(); });
}

bool CEnc::KTLSetGenConfigEncodeMode(unsigned int mode) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetEncodeMode(mode); });
}

bool CEnc::KTLSetGenConfigSampleRate(unsigned int hz) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetSampleRate(hz); });
}

bool CEnc::KTLSetGenConfigBitWidth(unsigned int bits) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetBitWidth(bits); });
}

bool CEnc::KTLSetGenConfigDialNorm(int dB) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetDialNorm(dB); });
}

bool CEnc::KTLSetGenConfigEnableDRC() {
    return GuardGen(this, [](KTLEncGenConfig& g) { return g.SetEnableDRC(); });
}

bool CEnc::KTLSetGenConfigDRCProfile(unsigned int profile) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetDRCProfile(profile); });
}

bool CEnc::KTLSetGenConfigHDTimeCodeRate(unsigned int code) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetHDTimeCodeRate(code); });
}

bool CEnc::KTLSetGenConfigHDTimeCodeStart(std::string& start) {
    // Captured by reference, so the generator is given the caller's own string and not a copy.
    // This holds for the other text settings too; the lambda has finished before the call returns.
    return GuardGen(this, [&](KTLEncGenConfig& g) { return g.SetHDTimeCodeStart(start); });
}

bool CEnc::KTLSetGenConfigHDTimeCodeRef(std::string& ref) {
    return GuardGen(this, [&](KTLEncGenConfig& g) { return g.SetHDTimeCodeRef(ref); });
}

bool CEnc::KTLSetGenConfigHDTimeCode(unsigned int code, std::string& start, std::string& ref) {
    return GuardGen(this, [&](KTLEncGenConfig& g) { return g.SetHDTimeCode(code, start, ref); });
}

bool CEnc::KTLSetGenConfigPrmStereoDwnMixCoeff(float coeffs[2][6]) {
    // An array parameter is really a pointer, so the capture by value copies the pointer and not
    // the 12 coefficients. The generator reads the caller's table, laid out as 2 rows of 6.
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetPrmStereoDwnMixCoeff(coeffs); });
}

bool CEnc::KTLSetGenConfigESDwnMixCoeff(float coeffs[6][3]) {
    // The table is again passed as a pointer, here to 6 rows of 3; the other way round from the
    // stereo table.
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetESDwnMixCoeff(coeffs); });
}

bool CEnc::KTLSetGenConfigMixOutPrmScaleCoeff(float dB) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetMixOutPrmScale(dB); });
}

bool CEnc::KTLSetGenConfigEnableAttenuateRearCh3dB(bool on) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetEnableAttenuateRearCh3dB(on); });
}

bool CEnc::KTLSetGenConfigEnableCoreX96XLLCombo(bool on) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetEnableCoreX96XLLCombo(on); });
}

bool CEnc::KTLSetGenConfigEnableESPhaseShift(bool on) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetEnableESPhaseShift(on); });
}

bool CEnc::KTLSetGenConfigEnableTestDownMixSaturation(bool on) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetEnableTestDownMixSaturation(on); });
}

bool CEnc::KTLSetGenConfigLBRBandLimitRatio(float ratio) {
    return GuardGen(this, [=](KTLEncGenConfig& g) { return g.SetBandLimitRatio(ratio); });
}

bool CEnc::KTLGenConfigString(std::string& text) {
    // Writes the generated configuration into the caller's string without parsing it, unlike
    // KTLGenParseConfig.
    return GuardGen(this, [&text](KTLEncGenConfig& g) { return g.GenerateConfigStream(text); });
}

extern "C" {

// No exception crosses the interface: a failed construction gives a null handle, which the guarded
// calls then answer with their failure values.
CEnc* KTLEnc_CreateEncoder(KTLEncMsgCallback callback) {
    try {
        return new CEnc(callback);
    } catch (...) {
        return nullptr;
    }
}

void KTLEnc_DestroyEncoder(CEnc* handle) {
    // A null handle is allowed, as deleting a null pointer does nothing.
    delete handle;
}

int KTLEnc_ParseConfigStream(CEnc* handle, std::istream* stream) {
    return GuardParse(handle, [stream](Config_type& c) { c.ParseConfigStream(stream); });
}

// A thrown text goes to the encoder's report channel, where the coeff parse writes its listing.
int KTLEnc_ParseCoeffStream(CEnc* handle, std::istream* stream) {
    // Written out instead of using GuardParse because the text takes another way: it goes to the
    // report channel and is not stored here as the last message.
    if (handle == nullptr) return -1;
    try {
        handle->m_pConfig->ParseCoeffStream(stream);
        return 0;
    } catch (const char* text) {
        g_encReport.Say("%s\n", text != nullptr ? text : "");
    } catch (...) {
    }
    return -1;
}

// Runs the checks alone. Neither encoding parameters nor the driver are set up, so it does not
// replace KTLEnc_ValidateConfigStream before encoding.
int KTLEnc_PreValidateConfigStream(CEnc* handle) {
    return GuardParse(handle, [](Config_type& c, CKTLEncTimeDProc& d) { c.CheckConfigStream(d); });
}

int KTLEnc_ValidateConfigStream(CEnc* handle) {
    // Uses Guard and not GuardParse: a thrown text is kept as the last message but not logged as
    // information.
    return Guard(handle, -1, [](Config_type& c, CKTLEncTimeDProc& d) {
        ValidateAll(c, d);
        return 0;
    });
}

CSampleBin<int>* KTLEnc_GetDataIn(CEnc* handle, std::string label) {
    // The result type is named because nullptr as the failure value would otherwise be deduced as
    // a type of its own.
    return Guard<CSampleBin<int>*>(
        handle, nullptr, [&label](Config_type& c, CKTLEncTimeDProc& d) { return c.GetDataIn(d, label); });
}

CSampleBin<int>* KTLEnc_GetDataInCh(CEnc* handle, unsigned int mask) {
    return Guard<CSampleBin<int>*>(
        handle, nullptr, [mask](Config_type& c, CKTLEncTimeDProc& d) { return c.GetDataIn(d, mask); });
}

CSampleBin<int>* KTLEnc_GetDataInByChIndex(CEnc* handle, unsigned int index) {
    return Guard<CSampleBin<int>*>(handle, nullptr, [index](Config_type& c, CKTLEncTimeDProc& d) {
        return c.GetDataInByChIndex(d, index);
    });
}

unsigned int KTLEnc_GetNumInChannels(CEnc* handle) {
    return Guard(handle, 0u, [](Config_type& c, CKTLEncTimeDProc& d) { return c.GetNumChannels(d); });
}

char** KTLEnc_GetNamesOut(CEnc* handle) {
    return Guard<char**>(handle, nullptr,
                         [](Config_type& c, CKTLEncTimeDProc& d) { return c.GetNamesOut(d); });
}

// The result is the configuration's own output buffer, which the next call reuses, so its bytes
// must be consumed or copied first. Once a call with last set has been made, or before the encode
// is ready, the buffer comes back with 0 bytes used; null means a null handle or an exception.
CBuffer<char>* KTLEnc_EncodeFrame(CEnc* handle, bool last, unsigned int samples) {
    return Guard<CBuffer<char>*>(handle, nullptr, [last, samples](Config_type& c, CKTLEncTimeDProc& d) {
        return c.EncodeFrame(d, last, samples);
    });
}

bool KTLEnc_SetOutputMayLag(CEnc* handle, bool on) {
    // After the first encode call this only answers whether the wanted value is the one in force:
    // asking for the current setting still succeeds, a change gets false and has no effect.
    return Guard(handle, false, [on](Config_type& c) {
        // Blocks already in flight cannot be called back: the setting is fixed once encoding starts.
        if (c.m_bEncodeCalled) return c.m_bOutputMayLag == on;
        c.m_bOutputMayLag = on;
        return true;
    });
}

// Rebuilds the header on every call into a buffer the configuration owns. It is empty while the
// encode is not ready and in the down-mix saturation test mode. The digest is taken from the first
// build after the flush, so later calls do not alter it.
CBuffer<char>* KTLEnc_GetKTLHDHeader(CEnc* handle) {
    return Guard<CBuffer<char>*>(handle, nullptr,
                                 [](Config_type& c, CKTLEncTimeDProc& d) { return c.GetKTLHDHeader(d); });
}

// Works like the header call, but stays empty until the driver has started its output.
CBuffer<char>* KTLEnc_GetKTLHDAppendix(CEnc* handle) {
    return Guard<CBuffer<char>*>(handle, nullptr,
                                 [](Config_type& c, CKTLEncTimeDProc& d) { return c.GetKTLHDAppendix(d); });
}

bool KTLEnc_VerifyMedia(CEnc* handle, std::string path, char* md5Text) {
    // Cleared before the guard, so the caller finds an empty string even when the handle is null
    // or the check throws. A null md5Text is passed over here.
    if (md5Text != nullptr) md5Text[0] = '\0';
    return Guard(handle, false, [&path, md5Text](Config_type& c) { return c.VerifyMedia(path, md5Text); });
}

char* KTLEnc_GetLastError(CEnc* handle) {
    if (handle == nullptr) return nullptr;
    // Points into the configuration's string: it is invalid once another call changes the message
    // or the handle is destroyed, so copy it to keep it.
    return handle->m_pConfig->m_sLastMessage.data();
}

// Takes no handle because the setting is static: it applies to the whole process and not to one
// encode. The same is true of the next function.
void KTLEnc_SetTestDamagedLosslessFrame(int frameCounter) {
    CKTLEncLossLess::SetTestDamagedFrame(frameCounter);
}

void KTLEnc_SetTestFailedCoreFrame(int frameCounter) {
    CKTLEncTimeDProc::SetTestFailedCoreFrame(frameCounter);
}

bool KTLEnc_IsKTLHDEncode(CEnc* handle) {
    return Guard(handle, false, [](Config_type& c) { return c.m_nMediaType == 7; });
}

bool KTLEnc_IsCDEncode(CEnc* handle) {
    // Both conditions are needed: media type 2 alone is not enough, the bit rate must match
    // exactly too.
    return Guard(handle, false,
                 [](Config_type& c) { return c.m_nMediaType == 2 && c.CodedOrMediaBitRate() == 1234800; });
}

bool KTLEnc_IsTestDownMixEncode(CEnc* handle) {
    return Guard(handle, false,
                 [](Config_type& c) { return c.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION); });
}

bool KTLEnc_IsNoChToSpkrMapEncode(CEnc* handle) {
    return Guard(handle, false, [](Config_type& c) { return c.GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG); });
}

bool KTLEnc_GetChSetBitsPerSampleByChIndex(CEnc* handle, unsigned int index, unsigned int* bits) {
    // Both width getters read the same field of the set and differ just in how the set is found:
    // by channel index here, by mask bit in the next one.
    return ReadChSet(handle, index, bits, SetByIndex, &CKTLEncChSetObj::m_nBitWidth);
}

bool KTLEnc_GetChSetBitsPerSampleByChMask(CEnc* handle, unsigned int mask, unsigned int* bits) {
    return ReadChSet(handle, mask, bits, SetByMask, &CKTLEncChSetObj::m_nBitWidth);
}

bool KTLEnc_GetChSetSampleRateByChIndex(CEnc* handle, unsigned int index, unsigned int* rate) {
    return ReadChSet(handle, index, rate, SetByIndex, &CKTLEncChSetObj::m_nFsChSet);
}

bool KTLEnc_GetChSetSampleRateByChMask(CEnc* handle, unsigned int mask, unsigned int* rate) {
    return ReadChSet(handle, mask, rate, SetByMask, &CKTLEncChSetObj::m_nFsChSet);
}

// The mask picks a set through one of its channels, but width and rate are stored per set, so the
// change reaches every channel in it. Only these two fields are written; nothing derived from them
// is worked out again here.
bool KTLEnc_ReInitChSetData(CEnc* handle, unsigned int mask, unsigned int bits, unsigned int rate) {
    return Guard(handle, false, [=](Config_type& c) {
        // Looked up before either field is written: an unknown channel throws and leaves the
        // configuration as it was.
        CKTLEncChSetObj* set = SetByMask(c, mask);
        set->m_nBitWidth = static_cast<int32_t>(bits);
        set->m_nFsChSet = static_cast<int32_t>(rate);
        return true;
    });
}

bool KTLEnc_ReInitChSetBitsPerSampleByChMask(CEnc* handle, unsigned int mask, unsigned int bits) {
    return Guard(handle, false, [=](Config_type& c) {
        SetByMask(c, mask)->m_nBitWidth = static_cast<int32_t>(bits);
        return true;
    });
}

bool KTLEnc_ReInitChSetBitsPerSampleByChIndex(CEnc* handle, unsigned int index, unsigned int bits) {
    return Guard(handle, false, [=](Config_type& c) {
        SetByIndex(c, index)->m_nBitWidth = static_cast<int32_t>(bits);
        return true;
    });
}

bool KTLEnc_GetPBR(CEnc* handle, int* peak, int* average) {
    // The pointers are captured by value and handed on as references, so the driver writes
    // straight into the caller's two integers.
    return Guard(handle, false,
                 [=](Config_type&, CKTLEncTimeDProc& d) { return ktldrv::KTLGetPBR(d, *peak, *average); });
}

int KTLEnc_GetPBRByTimeInterval(CEnc* handle, int startMs, int endMs) {
    // The failure value is 0, which a caller cannot tell from a measured 0. The frame-index
    // variant and the two encode totals below share this.
    return Guard(handle, 0, [=](Config_type&, CKTLEncTimeDProc& d) {
        return ktldrv::KTLGetPBRByTimeInterval(d, startMs, endMs);
    });
}

int KTLEnc_GetPBRByFrameIndex(CEnc* handle, int frame) {
    return Guard(handle, 0,
                 [=](Config_type&, CKTLEncTimeDProc& d) { return ktldrv::KTLGetPBRByFrameIndex(d, frame); });
}

int KTLEnc_GetTotalEncodeTime(CEnc* handle) {
    return Guard(handle, 0,
                 [](Config_type&, CKTLEncTimeDProc& d) { return ktldrv::KTLGetTotalEncodeTime(d); });
}

int KTLEnc_GetTotalEncodeFrame(CEnc* handle) {
    return Guard(handle, 0,
                 [](Config_type&, CKTLEncTimeDProc& d) { return ktldrv::KTLGetTotalEncodeFrame(d); });
}

bool KTLEnc_GetDownMixSaturateFlag(CEnc* handle) {
    return Guard(handle, false, [](Config_type& c) { return c.m_bDownMixSaturated; });
}

// True says that the value was stored, not that a start was ever set; on a null handle the
// variable is left alone.
bool KTLEnc_GetStartSSM(CEnc* handle, unsigned long long* samples) {
    return Guard(handle, false, [samples](Config_type& c) {
        *samples = c.m_nuStartSSM;
        return true;
    });
}

int KTLEnc_GetStartSSMRefOffset(CEnc* handle) {
    // A failure also reads as offset 0; KTLEnc_GetStartSSM can tell a null handle apart.
    return Guard(handle, 0, [](Config_type& c) { return static_cast<int>(c.m_nStartSSMRefOffset); });
}

bool KTLEnc_UpdateMatrixPrmScale(CEnc* handle, std::string& matrix, std::string& channel, float dB) {
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMatrixPrmScale(matrix, channel, dB); });
}

bool KTLEnc_UpdateMatrixMixCoeff(CEnc* handle, std::string& matrix, std::string& input, std::string& output,
                                 float dB) {
    // Input comes before output in this call and in KTLEnc_UpdateMixCoeff. Both are strings, so
    // swapped arguments still compile.
    return Guard(handle, false,
                 [&](Config_type& c) { return c.UpdateMatrixMixCoeff(matrix, input, output, dB); });
}

bool KTLEnc_UpdateMixPrmScale(CEnc* handle, std::string& matrix, std::string& channel, float dB) {
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMixPrmScale(matrix, channel, dB); });
}

bool KTLEnc_UpdateMixCoeff(CEnc* handle, std::string& matrix, std::string& input, std::string& output,
                           float dB) {
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMixCoeff(matrix, input, output, dB); });
}

bool KTLEnc_UpdateOneToOneMixPrmScale(CEnc* handle, float dB) {
    return Guard(handle, false, [dB](Config_type& c) { return c.ResetOne2OneMixPrmScale(dB); });
}

bool KTLEnc_UpdateDisableESDownMix(CEnc* handle, bool on) {
    return Guard(handle, false, [on](Config_type& c) { return c.UpdateDynDisableESDownMix(on); });
}

bool KTLEnc_UpdateDisableADPCM(CEnc* handle, bool on) {
    return Guard(handle, false, [on](Config_type& c) { return c.UpdateDynDisableADPCM(on); });
}

bool KTLEnc_EnableBranchPoint(CEnc* handle) {
    // Always passes true: this call can ask for a branch point but not withdraw one.
    return Guard(handle, false, [](Config_type& c) { return c.UpdateDynEnableBranchPt(true); });
}

bool KTLEnc_UpdatePostMixGainAdj(CEnc* handle, float dB) {
    return Guard(handle, false, [dB](Config_type& c) { return c.UpdateDynPostMixGainAdj(dB); });
}

bool KTLEnc_SetDRCProfile(CEnc* handle, unsigned int profile) {
    return Guard(handle, false, [profile](Config_type& c) {
        // Profiles 0 to 5 are accepted. Anything higher is refused before the configuration is
        // touched.
        if (profile > 5) return false;
        c.UpdateDRCProfile(profile);
        return true;
    });
}

bool KTLEnc_SetBCastDialNorm(CEnc* handle, unsigned int dialnorm) {
    return Guard(handle, false, [dialnorm](Config_type& c) {
        // The upper bound also keeps the unsigned subtraction below from wrapping round.
        if (dialnorm < 1 || dialnorm > 31) return false;
        // The stored parameter runs the opposite way to the argument: 31 becomes 0, 27 becomes 4
        // and 1 becomes 30.
        c.UpdateDynDialNormPar(31 - dialnorm);
        return true;
    });
}

bool KTLEnc_CreateDynSecFadeInOut(CEnc* handle, unsigned int steps, unsigned int fadeInFrames,
                                  unsigned int fadeOutFrames, unsigned int durationSamples, float gainDB) {
    // Needs an empty event list, so a second call returns false once a first one has written its
    // events. Steps must be at least 2, and both fade lengths at 0 select the default for the
    // timecode rate. As an example, 4 steps over a 12-frame fade-in put events 0, 3, 6, 9 and 12
    // frames after the start.
    return Guard(handle, false, [=](Config_type& c) {
        return c.CreateDynSecFadeInOut(steps, fadeInFrames, fadeOutFrames, durationSamples, gainDB);
    });
}

bool KTLEnc_SetMixAssetName(CEnc* handle, std::string& name) {
    return Guard(handle, false, [&name](Config_type& c) {
        // The result of true means that the call ran without an exception, nothing more.
        c.AskMixAssetName(name);
        return true;
    });
}

// Searches of the coeff-file event list: each fills the result list of its event type and
// returns its length.
#define KTLENC_SEARCH_DYN(name, type)                                                                        \
    int KTLEnc_SearchDyn##name(CEnc* handle, long long start, long long end) {                               \
        return Guard(handle, -1, [=](Config_type& c) {                                                       \
            return c.m_DynEvents.SearchEvents(static_cast<unsigned long long>(start),                        \
                                              static_cast<unsigned long long>(end), type);                   \
        });                                                                                                  \
    }                                                                                                        \
    int KTLEnc_SearchDyn##name##ByFrameIndex(CEnc* handle, int frame) {                                      \
        return Guard(handle, -1, [=](Config_type& c) {                                                       \
            return c.m_DynEvents.SearchEventsByFrameIndex(static_cast<unsigned>(frame), type);               \
        });                                                                                                  \
    }
// Each use defines two functions, here KTLEnc_SearchDynScale for a range of positions and
// KTLEnc_SearchDynScaleByFrameIndex for a single frame. Failure is -1, so it stays distinct from a
// search that found 0 events. Start and end are converted to unsigned, which turns a negative
// position into a very large one.
KTLENC_SEARCH_DYN(Scale, KTLEVENT_PRM_SCALE)
KTLENC_SEARCH_DYN(Coeff, KTLEVENT_MIX_COEFF)
KTLENC_SEARCH_DYN(DRCProfile, KTLEVENT_DRC_PROFILE)
KTLENC_SEARCH_DYN(DialNorm, KTLEVENT_DIALNORM)
KTLENC_SEARCH_DYN(DisableESDMix, KTLEVENT_DISABLE_ES_DMIX)
KTLENC_SEARCH_DYN(DisableADPCM, KTLEVENT_DISABLE_ADPCM)
KTLENC_SEARCH_DYN(EnableBranchPt, KTLEVENT_BRANCH_POINT)
KTLENC_SEARCH_DYN(PostMixGainAdj, KTLEVENT_POST_MIX_GAIN)
#undef KTLENC_SEARCH_DYN

bool KTLEnc_GetDynScale(CEnc* handle, int index, float& value, std::string& matrix, std::string& channel) {
    // The index counts into the list filled by the scale searches, so a search has to come first
    // and a new one changes what an index means. A negative index turns into a huge unsigned
    // number: -1 becomes 4294967295. The other getters below pair with their own searches in the
    // same way.
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchScale(static_cast<unsigned>(index), value, matrix, channel);
    });
}

bool KTLEnc_GetDynCoeff(CEnc* handle, int index, float& value, std::string& matrix, std::string& output,
                        std::string& input) {
    // The strings are filled as output, then input, the reverse of the order in
    // KTLEnc_UpdateMixCoeff. Passing results on from here to that call needs the two exchanged.
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchCoeff(static_cast<unsigned>(index), value, matrix, output, input);
    });
}

bool KTLEnc_GetDynDRCProfile(CEnc* handle, int index, int& profile) {
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchDRCProfile(static_cast<unsigned>(index), profile);
    });
}

bool KTLEnc_GetDynDialNorm(CEnc* handle, int index, unsigned int& dialnorm) {
    // The value is handed over as the list stores it; the 31 minus x conversion of
    // KTLEnc_SetBCastDialNorm is not applied or undone here.
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchDialNorm(static_cast<unsigned>(index), dialnorm);
    });
}

bool KTLEnc_GetDynDisableESDMix(CEnc* handle, int index, bool& on) {
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchDisableESDMix(static_cast<unsigned>(index), on);
    });
}

bool KTLEnc_GetDynDisableADPCM(CEnc* handle, int index, bool& on) {
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchDisableADPCM(static_cast<unsigned>(index), on);
    });
}

bool KTLEnc_GetDynEnableBranchPoint(CEnc* handle, int index, bool& on) {
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchEnableBranchPt(static_cast<unsigned>(index), on);
    });
}

bool KTLEnc_GetDynPostMixGainAdj(CEnc* handle, int index, float& dB) {
    return Guard(handle, false, [&](Config_type& c) {
        return c.m_DynEvents.GetSearchPostMixGain(static_cast<unsigned>(index), dB);
    });
}

bool KTLEnc_GetDynCoeffMixPrmGain(CEnc* handle, long long position, float* gain) {
    // Asks the event list directly by position, so no earlier search is needed. Find reports no
    // miss of its own: true just says that a value was written.
    return Guard(handle, false, [=](Config_type& c) {
        *gain = c.m_DynEvents.Find(static_cast<unsigned long long>(position));
        return true;
    });
}

} // extern "C"
