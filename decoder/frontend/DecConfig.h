// The decoder options: what a caller chooses about a decode.
//
// Held here: stream-verify mode, the extension substream, audio presentation and mix-out
// configuration to decode, multiple-asset decoding, the replacement channel sets, the
// sound-field speaker-out index, the requested speaker-out layout (speaker-out mask and its
// channel mask) and the special decode modes, with the checks on each. The down-mix settings and
// the down-mix string conversions are not held yet. Plain value object; copying copies all.
#ifndef KTL_DECODER_FRONTEND_DECCONFIG_H
#define KTL_DECODER_FRONTEND_DECCONFIG_H

#include <cstdint>
#include <string>

// Special decode modes (nuSpecialDecodeMode).
enum : uint32_t {
    KTLDEC_SPECIAL_ONLY_CORE = 2,
    KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM = 4,
    KTLDEC_SPECIAL_ONLY_ANY_CORE = 64,
    KTLDEC_SPECIAL_ONLY_ANY_CORE_SUBSTREAM = 128,
    KTLDEC_SPECIAL_SUBFRAME_512 = 256,
    KTLDEC_SPECIAL_MIX_ASSET_512 = 0x4000,
};

class CKTLDecConfig {
public:
    bool bProgressReport = true;
    int nOutBitDepth = 24;                 // 16 or 24
    bool bStreamVerify = false;            // stream-verify mode
    int nExtSSIndex = -1;                  // ExtSSID to decode 0..3; -1 the lowest present
    int nAudioPresentIndex = 0;            // 0..7
    bool bMultipleAssetDecode = false;
    int nMixOutIndex = 0;
    int nSndFldSpkrOutIndex = -1;          // 0..3; -1 none
    uint32_t nuDecInputMode = 0;           // 1: frames are supplied by the caller in memory
    uint32_t nuSpecialDecodeMode = 0;      // 15 bits, KTLDEC_SPECIAL_*
    uint32_t nuSpkrOutChMask = 0;          // channel mask of the requested speaker output
    uint32_t nuSpkrOutMask = 0;            // speaker-out mask (19 bits); 0 the native layout
    std::string strOutFileName;
    int nDesiredActiveReplacementChSetIndex[3] = {-1, -1, -1};  // groups 1..3: 0..15, -1 none

    virtual ~CKTLDecConfig() = default;

    // One bit of the 15 special decode modes; any other value is ignored (reads false).
    void SetSpecialDecodeMode(unsigned bit, bool on);
    bool GetSpecialDecodeMode(unsigned bit) const;
    // Group 1..3 and index 0..15 are stored; anything else is refused.
    bool SetDesiredActiveReplacementChSetIndex(unsigned group, int index);
    bool GetDesiredActiveReplacementChSetIndex(unsigned group, int& index) const;
    static bool IsValidSpkrOut(unsigned mask);
};

// Channel mask of a speaker-out mask: the OR of the channel bits of every speaker-out bit set.
bool KTLConvertSpkrOutChMaskToChMask(unsigned spkrOutMask, unsigned& chMask);

#endif
