/*
 * Exposes the encoder configuration as plain functions on a CEnc handle. Nearly every call passes
 * a lambda to Guard or GuardParse, which run it on the handle's Config_type and turn an exception
 * into a failure value, so callers see return codes. The handle's Config_type carries the state
 * from parsing through validation to encoding, along with the last error text that
 * KTLEnc_GetLastError returns. Calls that need the coeff-file event list or the bit-rate figures
 * end in kERROR and report failure.
 */
#include "encconfig/KTLEnc.h"

#include <cstdio>

#include "encconfig/DriverLink.h"
#include "lossless/KTLEncChSetObj.h"
#include "lossless/KTLEncTimeDProc.h"

// The handle owns the configuration and deletes it in its destructor, so pointers into the
// configuration end with the handle.
CEnc::CEnc(KTLEncMsgCallback callback) : m_pConfig(new Config_type(callback))
{
    m_pConfig->SetOwner(this);
}

CEnc::~CEnc()
{
    delete m_pConfig;
    m_pConfig = nullptr;
}

namespace {

// Runs a call; a thrown text or any other exception becomes the failure value. A text that
// did not come through kERROR (which has already stored the explaining message) is kept as
// the last message.
template <typename R, typename F>
R Guard(CEnc* h, R failure, F call)
{
    // A null handle gives the same failure value as an exception, but leaves no message behind.
    if (h == nullptr) return failure;
    try {
        return call(*h->m_pConfig);
    } catch (const char* text) {
        // kERROR throws the fixed text "PROGRAM TERMINATED" after storing its message, so copying
        // that text here would overwrite the real explanation. The comparison is by content
        // because equal literals need not share an address. The null test comes first, as a
        // std::string cannot be built from null.
        if (text != nullptr && std::string(text) != "PROGRAM TERMINATED") h->m_pConfig->m_sLastMessage = text;
        return failure;
    } catch (...) {
        // Other exceptions, such as a failed allocation, leave the last message as it was.
        return failure;
    }
}

// Parse-type calls: a thrown text is logged as information and becomes the last message.
template <typename F>
int GuardParse(CEnc* h, F call)
{
    if (h == nullptr) return -1;
    try {
        call(*h->m_pConfig);
        return 0;
    } catch (const char* text) {
        // Logging can itself throw, and that must not replace the -1 result or escape to the
        // caller. The text goes in as an argument to "%s\n", so a percent sign in it is not read
        // as a format. Unlike Guard, this path also logs the fixed text of kERROR.
        try {
            h->m_pConfig->kINFO("%s\n", text != nullptr ? text : "");
        } catch (...) {
        }
        return -1;
    } catch (...) {
        return -1;
    }
}

// The validation sequence of an encode: checks, parameters, driver set-up, summary.
void ValidateAll(Config_type& c)
{
    // An exception from one step skips the steps after it, so the driver is not initialised when
    // the checks or the parameter step throw.
    c.ValidateConfigStream();
    c.SetEncodingParameters();
    ktldrv::Init(c);
    c.DumpInfo();
}

CKTLEncChSetObj* SetByIndex(Config_type& c, unsigned index)
{
    int inSet = 0;
    const int s = c.GetObjectByChIndex(static_cast<int>(index), inSet);
    // A negative result means no set holds the index. kERROR must not return here, because the
    // cast below would turn -1 into a huge subscript. The position within the set is not needed,
    // only the set itself.
    if (s < 0) c.kERROR("Channel index %d is not specified in configuration", static_cast<int>(index));
    return c.m_ChSetObjs[static_cast<size_t>(s)];
}

CKTLEncChSetObj* SetByMask(Config_type& c, unsigned mask)
{
    int ch = 0, s = 0;
    // Same pattern as SetByIndex: kERROR leaves the function, so the subscript is used only after
    // a successful lookup.
    if (!c.GetChIndexFromChMask(mask, ch, s)) c.kERROR("Channel is not specified");
    return c.m_ChSetObjs[static_cast<size_t>(s)];
}

// One setting of the set holding a channel (found by index or by channel-mask bit).
bool ReadChSet(CEnc* h, unsigned key, unsigned* out, CKTLEncChSetObj* (*find)(Config_type&, unsigned),
               int32_t CKTLEncChSetObj::*field)
{
    // The lookup function and the member pointer are parameters, so one body serves the index and
    // mask forms of both the bit width and the sample rate getters. When the lookup throws, *out
    // is not written and keeps its earlier value.
    return Guard(h, false, [=](Config_type& c) {
        *out = static_cast<unsigned>(find(c, key)->*field);
        return true;
    });
}

[[noreturn]] void EventListMissing(Config_type& c)
{
    // Ends by exception, which is why lambdas calling it need no return statement but must spell
    // out their result type.
    c.kERROR("Encoder component not available: the coeff-file event list is not built");
}

}  // namespace

int CEnc::KTLGenParseConfig(bool parseOnly)
{
    return GuardParse(this, [parseOnly](Config_type& c) {
        // The literal is caught as const char* in GuardParse, so a failed generation is logged and
        // returns -1.
        if (!c.GenParseConfigStream()) throw "No configuration was generated";
        // With parseOnly the caller still has to validate before encoding. Otherwise a validation
        // failure also comes back as -1 through GuardParse, and is logged there, which
        // KTLEnc_ValidateConfigStream does not do.
        if (!parseOnly) ValidateAll(c);
    });
}

extern "C" {

CEnc* KTLEnc_CreateEncoder(KTLEncMsgCallback callback)
{
    // No exception may leave through the C interface. A failed creation gives null, and there is
    // then no handle to ask for an error text.
    try {
        return new CEnc(callback);
    } catch (...) {
        return nullptr;
    }
}

void KTLEnc_DestroyEncoder(CEnc* handle)
{
    // Deleting null does nothing, so a handle from a failed creation may be passed here.
    delete handle;
}

int KTLEnc_ParseConfigStream(CEnc* handle, std::istream* stream)
{
    return GuardParse(handle, [stream](Config_type& c) { c.ParseConfigStream(stream); });
}

int KTLEnc_ParseCoeffStream(CEnc* handle, std::istream*)
{
    if (handle == nullptr) return -1;
    try {
        // The stream is not read: the call leaves by exception, the thrown text is printed, and
        // the result is -1 on every path.
        EventListMissing(*handle->m_pConfig);
    } catch (const char* text) {
        std::printf("%s\n", text);
    } catch (...) {
    }
    return -1;
}

int KTLEnc_PreValidateConfigStream(CEnc* handle)
{
    // Runs only the configuration check, without the parameter, driver and summary steps of
    // ValidateAll.
    return GuardParse(handle, [](Config_type& c) { c.CheckConfigStream(); });
}

int KTLEnc_ValidateConfigStream(CEnc* handle)
{
    return Guard(handle, -1, [](Config_type& c) {
        ValidateAll(c);
        return 0;
    });
}

CSampleBin<int>* KTLEnc_GetDataIn(CEnc* handle, std::string label)
{
    // The result type is written out because Guard would otherwise deduce its type from nullptr
    // and get std::nullptr_t, not the pointer type. The other pointer getters do the same.
    return Guard<CSampleBin<int>*>(handle, nullptr, [&label](Config_type& c) { return c.GetDataIn(label); });
}

CSampleBin<int>* KTLEnc_GetDataInCh(CEnc* handle, unsigned int mask)
{
    return Guard<CSampleBin<int>*>(handle, nullptr, [mask](Config_type& c) { return c.GetDataIn(mask); });
}

CSampleBin<int>* KTLEnc_GetDataInByChIndex(CEnc* handle, unsigned int index)
{
    return Guard<CSampleBin<int>*>(handle, nullptr,
                                   [index](Config_type& c) { return c.GetDataInByChIndex(index); });
}

unsigned int KTLEnc_GetNumInChannels(CEnc* handle)
{
    // Zero is also the failure value, so it does not prove that the configuration has no channels.
    return Guard(handle, 0u, [](Config_type& c) { return c.GetNumChannels(); });
}

char** KTLEnc_GetNamesOut(CEnc* handle)
{
    return Guard<char**>(handle, nullptr, [](Config_type& c) { return c.GetNamesOut(); });
}

CBuffer<char>* KTLEnc_EncodeFrame(CEnc* handle, bool last, unsigned int samples)
{
    return Guard<CBuffer<char>*>(handle, nullptr,
                                 [last, samples](Config_type& c) { return c.EncodeFrame(last, samples); });
}

CBuffer<char>* KTLEnc_GetKTLHDHeader(CEnc* handle)
{
    return Guard<CBuffer<char>*>(handle, nullptr, [](Config_type& c) { return c.GetKTLHDHeader(); });
}

CBuffer<char>* KTLEnc_GetKTLHDAppendix(CEnc* handle)
{
    return Guard<CBuffer<char>*>(handle, nullptr, [](Config_type& c) { return c.GetKTLHDAppendix(); });
}

bool KTLEnc_VerifyMedia(CEnc* handle, std::string path, char* md5Text)
{
    // Cleared before Guard runs, so the caller's buffer holds an empty string even when the handle
    // is null or the check throws early.
    if (md5Text != nullptr) md5Text[0] = '\0';
    return Guard(handle, false, [&path, md5Text](Config_type& c) { return c.VerifyMedia(path, md5Text); });
}

char* KTLEnc_GetLastError(CEnc* handle)
{
    if (handle == nullptr) return nullptr;
    // The pointer leads into the handle's own string: it must not be freed, and it may become
    // invalid when a later call stores a new message or the handle is destroyed. Guard does not
    // clear the text on success, so read it only after a call that failed.
    return handle->m_pConfig->m_sLastMessage.data();
}

bool KTLEnc_IsKTLHDEncode(CEnc* handle)
{
    // False also stands for a null handle or an exception, here and in the yes/no queries below.
    return Guard(handle, false, [](Config_type& c) { return c.m_nMediaType == 7; });
}

bool KTLEnc_IsCDEncode(CEnc* handle)
{
    // Both conditions must hold: media type 2 with any other bit rate gives false.
    return Guard(handle, false, [](Config_type& c) { return c.m_nMediaType == 2 && c.m_nBitRate == 1234800; });
}

bool KTLEnc_IsTestDownMixEncode(CEnc* handle)
{
    return Guard(handle, false, [](Config_type& c) { return c.GetEncodeMode(KTLENC_MODE_TEST_DMIX_SATURATION); });
}

bool KTLEnc_IsNoChToSpkrMapEncode(CEnc* handle)
{
    return Guard(handle, false, [](Config_type& c) { return c.GetEncodeMode(KTLENC_MODE_UNDEFINED_CHCFG); });
}

bool KTLEnc_GetChSetBitsPerSampleByChIndex(CEnc* handle, unsigned int index, unsigned int* bits)
{
    return ReadChSet(handle, index, bits, SetByIndex, &CKTLEncChSetObj::m_nBitWidth);
}

bool KTLEnc_GetChSetBitsPerSampleByChMask(CEnc* handle, unsigned int mask, unsigned int* bits)
{
    return ReadChSet(handle, mask, bits, SetByMask, &CKTLEncChSetObj::m_nBitWidth);
}

bool KTLEnc_GetChSetSampleRateByChIndex(CEnc* handle, unsigned int index, unsigned int* rate)
{
    return ReadChSet(handle, index, rate, SetByIndex, &CKTLEncChSetObj::m_nFsChSet);
}

bool KTLEnc_GetChSetSampleRateByChMask(CEnc* handle, unsigned int mask, unsigned int* rate)
{
    return ReadChSet(handle, mask, rate, SetByMask, &CKTLEncChSetObj::m_nFsChSet);
}

bool KTLEnc_ReInitChSetData(CEnc* handle, unsigned int mask, unsigned int bits, unsigned int rate)
{
    return Guard(handle, false, [=](Config_type& c) {
        // The lookup comes first, so an unknown mask changes neither field. Both values belong to
        // the whole set, so the change reaches every channel in it and not just the one named by
        // the mask.
        CKTLEncChSetObj* set = SetByMask(c, mask);
        set->m_nBitWidth = static_cast<int32_t>(bits);
        set->m_nFsChSet = static_cast<int32_t>(rate);
        return true;
    });
}

bool KTLEnc_ReInitChSetBitsPerSampleByChMask(CEnc* handle, unsigned int mask, unsigned int bits)
{
    return Guard(handle, false, [=](Config_type& c) {
        // Sets the width for the whole set that holds the channel and leaves its sample rate
        // alone.
        SetByMask(c, mask)->m_nBitWidth = static_cast<int32_t>(bits);
        return true;
    });
}

bool KTLEnc_ReInitChSetBitsPerSampleByChIndex(CEnc* handle, unsigned int index, unsigned int bits)
{
    return Guard(handle, false, [=](Config_type& c) {
        SetByIndex(c, index)->m_nBitWidth = static_cast<int32_t>(bits);
        return true;
    });
}

bool KTLEnc_GetPBR(CEnc* handle, int* peak, int* average)
{
    // The driver call ends in kERROR, so the result is false and neither output is written.
    return Guard(handle, false, [=](Config_type& c) { return ktldrv::KTLGetPBR(c, *peak, *average); });
}

int KTLEnc_GetPBRByTimeInterval(CEnc* handle, int startMs, int endMs)
{
    // The 0 returned here is Guard's failure value, not a measured rate; the same goes for the
    // frame and total queries below.
    return Guard(handle, 0, [=](Config_type& c) { return ktldrv::KTLGetPBRByTimeInterval(c, startMs, endMs); });
}

int KTLEnc_GetPBRByFrameIndex(CEnc* handle, int frame)
{
    return Guard(handle, 0, [=](Config_type& c) { return ktldrv::KTLGetPBRByFrameIndex(c, frame); });
}

int KTLEnc_GetTotalEncodeTime(CEnc* handle)
{
    return Guard(handle, 0, [](Config_type& c) { return ktldrv::KTLGetTotalEncodeTime(c); });
}

int KTLEnc_GetTotalEncodeFrame(CEnc* handle)
{
    return Guard(handle, 0, [](Config_type& c) { return ktldrv::KTLGetTotalEncodeFrame(c); });
}

bool KTLEnc_GetDownMixSaturateFlag(CEnc* handle)
{
    return Guard(handle, false, [](Config_type& c) { return c.m_bDownMixSaturated; });
}

bool KTLEnc_GetStartSSM(CEnc* handle, unsigned long long* samples)
{
    // The value goes out through the pointer, so a start of 0 can be told apart from a failure,
    // when *samples is left unwritten.
    return Guard(handle, false, [samples](Config_type& c) {
        *samples = c.m_nuStartSSM;
        return true;
    });
}

int KTLEnc_GetStartSSMRefOffset(CEnc* handle)
{
    // Here 0 can mean either a zero offset or a failure, as the value is the return code itself.
    return Guard(handle, 0, [](Config_type& c) { return static_cast<int>(c.m_nStartSSMRefOffset); });
}

bool KTLEnc_UpdateMatrixPrmScale(CEnc* handle, std::string& matrix, std::string& channel, float dB)
{
    // Capturing by reference is sound because Guard runs the lambda before this function returns.
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMatrixPrmScale(matrix, channel, dB); });
}

bool KTLEnc_UpdateMatrixMixCoeff(CEnc* handle, std::string& matrix, std::string& input, std::string& output,
                                 float dB)
{
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMatrixMixCoeff(matrix, input, output, dB); });
}

bool KTLEnc_UpdateMixPrmScale(CEnc* handle, std::string& matrix, std::string& channel, float dB)
{
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMixPrmScale(matrix, channel, dB); });
}

bool KTLEnc_UpdateMixCoeff(CEnc* handle, std::string& matrix, std::string& input, std::string& output, float dB)
{
    return Guard(handle, false, [&](Config_type& c) { return c.UpdateMixCoeff(matrix, input, output, dB); });
}

bool KTLEnc_UpdateOneToOneMixPrmScale(CEnc* handle, float dB)
{
    return Guard(handle, false, [dB](Config_type& c) { return c.ResetOne2OneMixPrmScale(dB); });
}

bool KTLEnc_UpdateDisableESDownMix(CEnc* handle, bool on)
{
    return Guard(handle, false, [on](Config_type& c) { return c.UpdateDynDisableESDownMix(on); });
}

bool KTLEnc_UpdateDisableADPCM(CEnc* handle, bool on)
{
    return Guard(handle, false, [on](Config_type& c) { return c.UpdateDynDisableADPCM(on); });
}

bool KTLEnc_EnableBranchPoint(CEnc* handle)
{
    // Passes a fixed true, so this call can switch the setting on but not off.
    return Guard(handle, false, [](Config_type& c) { return c.UpdateDynEnableBranchPt(true); });
}

bool KTLEnc_UpdatePostMixGainAdj(CEnc* handle, float dB)
{
    return Guard(handle, false, [dB](Config_type& c) { return c.UpdateDynPostMixGainAdj(dB); });
}

bool KTLEnc_SetDRCProfile(CEnc* handle, unsigned int profile)
{
    return Guard(handle, false, [profile](Config_type& c) {
        // Profiles 0 to 5 are accepted. A refusal such as 6 returns false without an exception, so
        // the last message is not updated.
        if (profile > 5) return false;
        c.UpdateDRCProfile(profile);
        return true;
    });
}

bool KTLEnc_SetBCastDialNorm(CEnc* handle, unsigned int dialnorm)
{
    return Guard(handle, false, [dialnorm](Config_type& c) {
        // The range is checked before the subtraction, which is unsigned: 31 - 32 would wrap to
        // 4294967295. Accepted values are turned round, so 31 is passed on as 0, 27 as 4 and 1 as
        // 30. A refusal stores no message.
        if (dialnorm < 1 || dialnorm > 31) return false;
        c.UpdateDynDialNormPar(31 - dialnorm);
        return true;
    });
}

bool KTLEnc_CreateDynSecFadeInOut(CEnc* handle, unsigned int, unsigned int, unsigned int, unsigned int, float)
{
    // The result type must be stated, since a lambda without a return statement would give void
    // and not fit Guard's bool.
    return Guard(handle, false, [](Config_type& c) -> bool {
        c.kERROR("Encoder component not available: the secondary-audio fade events are not built");
    });
}

bool KTLEnc_SetMixAssetName(CEnc* handle, std::string& name)
{
    return Guard(handle, false, [&name](Config_type& c) {
        c.m_sMixAssetName = name;
        // The flag is raised whatever the text is, so an empty name still counts as set.
        c.m_bMixAssetNameSet = true;
        return true;
    });
}

// The coeff-file event list has no entries to search until its reader exists.
#define KTLENC_SEARCH_DYN(name)                                                                  \
    int KTLEnc_SearchDyn##name(CEnc* handle, long long, long long)                               \
    {                                                                                            \
        return Guard(handle, -1, [](Config_type& c) -> int { EventListMissing(c); });            \
    }                                                                                            \
    int KTLEnc_SearchDyn##name##ByFrameIndex(CEnc* handle, int)                                  \
    {                                                                                            \
        return Guard(handle, -1, [](Config_type& c) -> int { EventListMissing(c); });            \
    }
// Each use defines two functions: Scale gives KTLEnc_SearchDynScale and
// KTLEnc_SearchDynScaleByFrameIndex. Both ignore the position they are given and return -1, after
// kERROR has stored its message.
KTLENC_SEARCH_DYN(Scale)
KTLENC_SEARCH_DYN(Coeff)
KTLENC_SEARCH_DYN(DRCProfile)
KTLENC_SEARCH_DYN(DialNorm)
KTLENC_SEARCH_DYN(DisableESDMix)
KTLENC_SEARCH_DYN(DisableADPCM)
KTLENC_SEARCH_DYN(EnableBranchPt)
KTLENC_SEARCH_DYN(PostMixGainAdj)
#undef KTLENC_SEARCH_DYN

bool KTLEnc_GetDynScale(CEnc* handle, int, float&, std::string&, std::string&)
{
    // The output references are unnamed and never written, so callers must test the result before
    // using them. The getters below behave alike.
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynCoeff(CEnc* handle, int, float&, std::string&, std::string&, std::string&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynDRCProfile(CEnc* handle, int, int&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynDialNorm(CEnc* handle, int, unsigned int&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynDisableESDMix(CEnc* handle, int, bool&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynDisableADPCM(CEnc* handle, int, bool&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynEnableBranchPoint(CEnc* handle, int, bool&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynPostMixGainAdj(CEnc* handle, int, float&)
{
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

bool KTLEnc_GetDynCoeffMixPrmGain(CEnc* handle, long long, float*)
{
    // Fails like the getters above, and the gain array is left as the caller passed it.
    return Guard(handle, false, [](Config_type& c) -> bool { EventListMissing(c); });
}

}  // extern "C"
