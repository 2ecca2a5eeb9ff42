// The decoder options: what a caller chooses about a decode.
//
// Held here: output depth and up-sampling, stream-verify mode, the extension substream, audio
// presentation and mix-out configuration to decode, multiple-asset decoding, the replacement
// channel sets, the sound-field speaker-out index, the requested speaker-out layout (speaker-out
// mask and its channel mask), the down-mix target (arrangement code, Lt Rt, LFE kept, LFE mix
// gain and attenuation) and the special decode modes, with the checks on each; the conversions
// between speaker-out masks, channel masks and down-mix strings. Plain value object; copying
// copies all. Invalid down-mix strings print one line and leave the settings of earlier tokens.
#pragma once

#include <cstdint>
#include <string>

// Special decode modes (nuSpecialDecodeMode).
enum : uint32_t {
    KTLDEC_SPECIAL_96K_FROM_192 = 1, // only 96 kHz (band 0) of a 192 kHz lossless stream
    KTLDEC_SPECIAL_ONLY_CORE = 2,
    KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM = 4,
    KTLDEC_SPECIAL_ONLY_ANY_CORE = 64,
    KTLDEC_SPECIAL_ONLY_ANY_CORE_SUBSTREAM = 128,
    KTLDEC_SPECIAL_SUBFRAME_512 = 256,
    KTLDEC_SPECIAL_ANALOG_COMP = 1024,  // analog-domain levels in down-mixes below 5.1
    KTLDEC_SPECIAL_BCAST_DECODE = 8192, // the core's broadcast metadata are read
    KTLDEC_SPECIAL_MIX_ASSET_512 = 0x4000,
};

class CKTLDecConfig {
  public:
    bool bUpSample = false; // 2x interpolation (also set for up-sample rates > 48000)
    bool bProgressReport = true;
    bool bDwnMixFlag = false;    // handed to the core decoder's down-mix set-up; never set
    bool bLtRtDwnMix = false;    // the down-mix target is Lt Rt (arrangement 4)
    float rLFEMixGain = 0.0f;    // LFE gain into the down-mix fronts: 3.16 mixed, else 0
    float rDwnMixAttendB = 3.0f; // down-mix attenuation, dB: 6.0 with LFE mixing, else 3.0
    int nDwnMixAMODE = 9;        // down-mix target arrangement code 0..9
    int nDwnMixLFE = 0;          // 2 when the down-mix keeps the LFE, else 0
    int nDwnMixParam = 2;        // handed to the core decoder's down-mix set-up
    int bNoDwnMix = 1;           // 1 while no down-mix is configured
    int nOutBitDepth = 24;       // 16 or 24
    bool bStreamVerify = false;  // stream-verify mode
    bool bMonoOutput = false;    // mono output files instead of stereo pairs
    int nExtSSIndex = -1;        // ExtSSID to decode 0..3; -1 the lowest present
    int nAudioPresentIndex = 0;  // 0..7
    bool bMultipleAssetDecode = false;
    int nMixOutIndex = 0;
    int nSndFldSpkrOutIndex = -1;     // 0..3; -1 none
    int nDefaultSpkrRemap = 1;        // 1: the default speaker remapping
    int nUpSampleRate = 0;            // Hz; 0 none
    uint32_t nuDecInputMode = 0;      // 1: frames are supplied by the caller in memory
    uint32_t nuSpecialDecodeMode = 0; // 15 bits, KTLDEC_SPECIAL_*
    bool bForceFixedPointSynthesis = false;
    uint32_t nuSpkrOutChMask = 0; // channel mask of the requested speaker output
    uint32_t nuSpkrOutMask = 0;   // speaker-out mask (19 bits); 0 the native layout
    std::string strOutFileName;
    bool bDecodeMode1024 = false;                              // copied into decode-mode bit 1024; never set
    int nDesiredActiveReplacementChSetIndex[3] = {-1, -1, -1}; // groups 1..3: 0..15, -1 none

    virtual ~CKTLDecConfig() = default;

    // One bit of the 15 special decode modes; any other value is ignored (reads false).
    void SetSpecialDecodeMode(unsigned bit, bool on);
    bool GetSpecialDecodeMode(unsigned bit) const;
    // Group 1..3 and index 0..15 are stored; anything else is refused.
    bool SetDesiredActiveReplacementChSetIndex(unsigned group, int index);
    bool GetDesiredActiveReplacementChSetIndex(unsigned group, int& index) const;
    static bool IsValidSpkrOut(unsigned mask);

    // Input-mode bits 1 and 2 only.
    void SetDecInputMode(unsigned bit, bool on);
    bool GetDecInputMode(unsigned bit) const;
    void ResetDecInputMode() { nuDecInputMode = 0; }
    // nUpSampleRate = rate, bUpSample = rate > 48000; returns rate.
    int SetUpSampleRate(int rate);

    // Clears the down-mix and stores a valid speaker-out mask with its channel mask and the
    // down-mix its string asks for; false (everything cleared) for an invalid mask.
    virtual bool SetSpkrOut(unsigned mask);
    // Down-mix off; unless keepSpkrOut, both speaker-out masks 0.
    void ResetDownMixParams(bool keepSpkrOut);
    // The speaker-out channel mask of the down-mix target.
    void DeriveOutSpkrMaskFromDownMixParams();
    // Applies the "-d" (target) and "-l" (LFE mixing) tokens of s; true for null or empty.
    bool initDownMix(const char* s);
    // Parses the "-d" tokens of s into the outputs without changing the options.
    static bool ParseDownMixStr(const char* s, int& amode, bool& ltrt, bool& noDwnMix, int& lfe);
};

// The down-mix string of a speaker-out mask ("-d3/2/.1" ...); empty when no down-mix reaches it.
bool KTLDecDeriveDownmixStringFromSpkrOut(unsigned mask, std::string& s);
// Next token of s (a new string) or of the string last given (null): white-space separated,
// quoted with ' or " (quotes dropped); the terminator is overwritten with a zero. Null at the end
// of the string or at a newline. The position is shared by every caller, as with strtok.
char* gettok(char* s);

// Speakers of each speaker-out group (bits 0-18: C, L R, Ls Rs, LFE1, Cs, Lh Rh, Lsr Rsr, Ch, Oh,
// Lc Rc, Lw Rw, Lss Rss, LFE2, Lhs Rhs, Chr, Lhr Rhr, Clf, Llf Rlf, Lt Rt; 19-23 none) and the
// speaker-out mask of each group.
extern const unsigned KTL_nSpkrOutNumChTbl[24];
extern const unsigned KTL_nSpkrOutMaskTbl[24];

// Channel mask of a speaker-out mask: the OR of the channel bits of every speaker-out bit set.
bool KTLConvertSpkrOutChMaskToChMask(unsigned spkrOutMask, unsigned& chMask);
// Speaker-out mask of a channel mask: bits 0-17, each set when any of its channels is (Lt Rt never).
bool KTLConvertChMaskToSpkrOutChMask(unsigned chMask, unsigned& spkrOutMask);
// Speakers of a speaker-out mask (0 for 0).
unsigned KTLGetNumSpkrOutFromSpkrOutMask(unsigned spkrOutMask);
