// KTLHDio information pass: the header, metadata, presentation and timecode chunks read into
// the object, the navigation and the headers of frame 0, and the file information report built
// from its eleven sections; the shorter report of a raw core stream; the join compatibility test.
#include <cstdio>

#include "streamformat/AssetHeader.h" // KTLLL_nFsTbl: the sample rates by their 4-bit index
#include "toolserver/internal/KTLHDio.h"

namespace {

constexpr uint16_t kFlagVBR = 1, kFlagPBR = 2, kFlagNavi = 4, kFlagCore = 8, kFlagExt = 16;
constexpr uint32_t kMaskBcCore = 1, kMaskBcFields = 2, kMaskLossless = 4, kMaskLBR = 8;
constexpr uint32_t kRawScanWords = 8192; // 32 KiB of a raw stream

const char* YesNo(bool b) {
    return b ? "(YES)" : "(NO)";
}

// Output that does not fit the 512-byte buffer, terminator included, is cut off by snprintf, so a
// section with longer text needs a larger buffer.
std::string Format(const char* fmt, auto... args) {
    char text[512];
    snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Removes line feeds and carriage returns in any mixture from the end, so "a\r\n\r\n" becomes "a".
// The empty test comes first because back() needs at least one character.
void TrimLineEnds(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

} // namespace

// The section readers leave a field untouched when its chunk is absent or its flag is clear, so
// every run starts from zeros. Otherwise values from an earlier Info() would show up in the new
// report and in Match().
void KTLHDio::ClearInfo() {
    report.clear();
    hdrVersion = 0;
    hdrFrameRateCode = 0;
    hdrFlags = 0;
    hdrPresentations = 0;
    noCoreSubstream = false;
    coreMaxSampleRate = coreBitRate = coreChannelMask = coreFramePayload = 0;
    extAvgBitRate = extPeakBitRate = extPbrBufferSize = extFramePayload = 0;
    auprIndex = auprMask = auprMaxSampleRate = auprFrames = auprSamplesPerFrame = 0;
    auprChannelMask = auprCodecDelay = auprBcCoreRate = auprBcCoreBitRate = auprBcCoreChannelMask =
        auprLsbTrim = 0;
    hasLossless = hasLBR = false;
    tcClock = tcRateCode = 0;
    tcStart = tcRef = Position{};
    lossyHeader = LOSSYHDR();
    // Match() looks at the other substream header fields when sync is nonzero, so clearing sync is
    // enough to keep old values out of the comparison.
    substreamHeader.sync = 0;
    losslessHeader = LLHDR();
    lbrHeader = LBRHDR();
}

// Reads the chunks in the order the later steps need them: header flags steer the metadata layout,
// the navigation supplies the frame count, and the presentation decides which headers of frame 0
// are unpacked. An error return before the final assembly leaves the report empty, as ClearInfo()
// set it.
int KTLHDio::Info() {
    ClearInfo();
    if (!Locate("KTLHDHDR", 0)) return InfoRawStream();
    hdrVersion = static_cast<uint32_t>(Take(4));
    // The value is dropped but the five bytes must be consumed: with the four-byte version they
    // put the frame rate code at offset 9 and the flags at offset 10, where the navigation code
    // reads them too.
    Take(5); // clock code and start (the timecode fields)
    hdrFrameRateCode = static_cast<uint8_t>(Take(1));
    hdrFlags = static_cast<uint16_t>(Take(2));
    hdrPresentations = static_cast<uint8_t>(Take(1));
    // Refused before any section is built, so a report that Info() completes shows "pbrs(NO)".
    if (hdrFlags & kFlagPBR) return kToolSmoothed;
    const std::string header = InfoHeaderSection();
    noNavi = (hdrFlags & kFlagNavi) == 0;
    // True for an extension without a core: flags of 16 give true, 24 (16 + 8) give false.
    noCoreSubstream = (hdrFlags & kFlagExt) && !(hdrFlags & kFlagCore);
    const std::string metadata = InfoMetadataSections();
    if (const int code = ReadNavigation()) return code;
    // Must come before the headers of frame 0 are read, because this call sets hasLossless and
    // hasLBR.
    const std::string presentation = InfoPresentationSection();
    // Needs the frame list that ReadNavigation() has just filled, since it compares the list's
    // length with the header's frame count.
    const std::string frames = InfoFrameCountSection();
    const std::string fileInfo = InfoTextSection("FILEINFO");
    const std::string buildVer = InfoTextSection("BUILDVER");
    // A missing chunk fails the whole pass, while a chunk whose rate code is 0 is accepted and
    // just leaves the timecode section out.
    if (!Locate("TIMECODE", 0)) return kToolTimecodeChunkMissing;
    tcClock = static_cast<uint32_t>(Take(4));
    tcRateCode = static_cast<uint32_t>(Take(1));
    tcStart.samples = Take(8);
    tcStart.remainder = Take(4);
    tcRef.samples = Take(8);
    tcRef.remainder = Take(4);
    const std::string timecode = tcRateCode != 0 ? InfoTimecodeSection() : std::string();

    // The headers of frame 0 follow each other: the substream header after the core frame,
    // the lossless and low-bit-rate headers after the substream header.
    bitPosition = 0;
    UnpackFrame(0, 0);
    bitPosition = 0;
    std::string core, lossless, lbr;
    // Without the core flag nothing is consumed here, so the substream header is read from bit 0
    // of the frame. An empty summary adds no section, not even its blank lines.
    if (hdrFlags & kFlagCore) {
        UnpackLOSSYheader();
        const std::string summary = lossyHeader.summary();
        if (!summary.empty()) core = "\n" + summary + "\n";
    }
    if (hasLossless) {
        if (const int code = UnpackSUBSTREAMheader()) return code;
        UnpackLOSSLESSheader();
        // A zero sync after unpacking means there is no header to show, so the section stays empty
        // and the pass goes on.
        if (losslessHeader.sync)
            lossless =
                Format("\nLOSSLESS:\n\tVersion=%d\n\tNumChSets=%d\n",
                       static_cast<int>(losslessHeader.version), static_cast<int>(losslessHeader.chSets));
    }
    if (hasLBR) {
        if (const int code = UnpackSUBSTREAMheader()) return code;
        UnpackLBRheader();
        // A rate index the table does not hold shows rate 0.
        const uint32_t rate = lbrHeader.rateIndex < 16 ? KTLLL_nFsTbl[lbrHeader.rateIndex] : 0;
        if (lbrHeader.sync)
            lbr = Format("\nLBR:\n\tVersion=%d\n\tSampleRate=%d\n", static_cast<int>(lbrHeader.version),
                         static_cast<int>(rate));
    }
    bitBuffer.clear();
    bitBufferLength = 0;
    // The report's order differs from the reading order: the frame 0 headers are read last but
    // print before the frame counts, and the build version precedes the file information. That is
    // why the sections are kept in separate strings until here.
    report =
        header + metadata + presentation + core + lossless + lbr + frames + timecode + buildVer + fileInfo;
    // Sections end in differing numbers of blank lines, and some are empty. Trimming and adding
    // one newline gives the same ending whichever section came last.
    TrimLineEnds(report);
    report += "\n";
    return kToolOK;
}

// Fallback when the file has no "KTLHDHDR" chunk. It unpacks a core header at the start of the
// file and then searches for extension sync words. It returns kToolOK even when none is found, so
// the code alone does not show that the stream was recognised.
int KTLHDio::InfoRawStream() {
    const uint64_t want = uint64_t{kRawScanWords} * 4;
    // A file of 10000 bytes loads 10000, not 32768; the resize below then fills the rest of the
    // scan range.
    LoadBuffer(0, fileSize < want ? fileSize : want);
    bitBuffer.resize(want, 0); // the scans read 8192 words; the bytes not in the file read 0
    bitPosition = 0;
    UnpackLOSSYheader();
    static const struct {
        uint32_t sync;
        const char* name;
    } extensions[] = {
        {0x5A5A5A5Au, "XCH "}, {0x47004A03u, "XXCH "}, {0x1D95F262u, "X96K "}, {0x655E315Eu, "XBR "}};
    std::string found;
    // One full scan per sync word, stopped at the first hit, so a name appears at most once and
    // the names follow the table's order rather than their order in the file.
    for (const auto& e : extensions) {
        for (uint32_t w = 0; w < kRawScanWords; ++w) {
            // Positions are in bits, so word 3 starts at bit 96. Only sync words on a four-byte
            // boundary are found.
            bitPosition = w * 32;
            if (ExtractBits(32) == e.sync) {
                found += e.name;
                break;
            }
        }
    }
    report = lossyHeader.summary() + "\n";
    if (!found.empty()) report += "Found: " + found + "\n";
    bitBuffer.clear();
    bitBufferLength = 0;
    return kToolOK;
}

// The first item is the inverse of the VBR bit. Flags of 13 (1 + 4 + 8) give cbr(NO), pbrs(NO),
// navi(YES), core(YES), ext(NO).
std::string KTLHDio::InfoHeaderSection() const {
    return Format("KTLHDHDR:\n\tHeader Version=%u\n\tNum Audio Presentations=%u\n", hdrVersion,
                  unsigned{hdrPresentations}) +
           "\tcbr" + YesNo(!(hdrFlags & kFlagVBR)) + ", pbrs" + YesNo(hdrFlags & kFlagPBR) + ", navi" +
           YesNo(hdrFlags & kFlagNavi) + "\n\tcore" + YesNo(hdrFlags & kFlagCore) + ", ext" +
           YesNo(hdrFlags & kFlagExt) + "\n";
}

// Needs hdrFlags from the header chunk. Either chunk may be absent, which adds no text and leaves
// its fields at zero.
std::string KTLHDio::InfoMetadataSections() {
    std::string text;
    if (Locate("CORESSMD", 0)) {
        coreMaxSampleRate = static_cast<uint32_t>(Take(3));
        coreBitRate = static_cast<uint32_t>(Take(2));
        coreChannelMask = static_cast<uint32_t>(Take(2));
        // These four bytes sit at offset 7 (3 + 2 + 2), the offset FakeNavigation() uses for the
        // core part of a fixed frame size. A layout change has to be made in both places.
        coreFramePayload = static_cast<uint32_t>(Take(4));
        text += Format("\nCORESS:\n\tMax_Sample_Rate_Hz=%d\n\tBit_Rate_Kbps=%d\n\tChannel_Mask=%08X\n\tFrame_"
                       "Payload_In_Bytes=%d\n",
                       static_cast<int>(coreMaxSampleRate), static_cast<int>(coreBitRate), coreChannelMask,
                       static_cast<int>(coreFramePayload));
    }
    if (Locate("EXTSS_MD", 0)) {
        extAvgBitRate = static_cast<uint32_t>(Take(3));
        // The bytes after the average rate depend on the VBR flag: a three-byte peak rate and a
        // two-byte buffer size, or a four-byte frame payload. Reading the wrong form would take a
        // bit rate for a frame size.
        if (hdrFlags & kFlagVBR) {
            extPeakBitRate = static_cast<uint32_t>(Take(3));
            extPbrBufferSize = static_cast<uint32_t>(Take(2));
            text += Format("\nEXTSS:\n\tExt_Ss_Avg_Bit_Rate_Kbps=%d\n\tExt_Ss_Peak_Bit_Rate_Kbps=%d\n\tPbr_"
                           "Smooth_Buff_Size_Kb=%d\n",
                           static_cast<int>(extAvgBitRate), static_cast<int>(extPeakBitRate),
                           static_cast<int>(extPbrBufferSize));
        } else {
            extFramePayload = static_cast<uint32_t>(Take(4));
            text += Format("\nEXTSS:\n\tExt_Ss_Avg_Bit_Rate_Kbps=%d\n\tExt_Ss_Frame_Payload_In_Bytes=%d\n",
                           static_cast<int>(extAvgBitRate), static_cast<int>(extFramePayload));
        }
    }
    return text;
}

// The fixed part takes 21 bytes and the optional fields follow, so the reads must stay in this
// order. Without the chunk hasLossless and hasLBR stay false, and Info() then skips the lossless
// and low-bit-rate headers.
std::string KTLHDio::InfoPresentationSection() {
    if (!Locate("AUPR-HDR", 0)) return std::string();
    auprIndex = static_cast<uint32_t>(Take(1));
    auprMask = static_cast<uint32_t>(Take(2));
    auprMaxSampleRate = static_cast<uint32_t>(Take(3));
    auprFrames = static_cast<uint32_t>(Take(4));
    auprSamplesPerFrame = static_cast<uint32_t>(Take(2));
    Take(5); // the sample count, read from the file by its accessor
    auprChannelMask = static_cast<uint32_t>(Take(2));
    auprCodecDelay = static_cast<uint32_t>(Take(2));
    // The three core fields are stored when both bits are set, which moves the trim byte. A mask
    // of 7 puts it at offset 28, a mask of 5 at offset 21.
    if ((auprMask & kMaskBcCore) && (auprMask & kMaskBcFields)) {
        auprBcCoreRate = static_cast<uint32_t>(Take(3));
        auprBcCoreBitRate = static_cast<uint32_t>(Take(2));
        auprBcCoreChannelMask = static_cast<uint32_t>(Take(2));
    }
    if (auprMask & kMaskLossless) auprLsbTrim = static_cast<uint32_t>(Take(1));
    hasLossless = (auprMask & kMaskLossless) != 0;
    hasLBR = (auprMask & kMaskLBR) != 0;
    // The fields bit counts only together with the core bit: mask 3 shows EXT, mask 1 shows CORE
    // and mask 2 shows NO.
    const char* bcc = (auprMask & kMaskBcCore) && (auprMask & kMaskBcFields) ? "\tbcc(EXT)"
                      : (auprMask & kMaskBcCore)                             ? "\tbcc(CORE)"
                                                                             : "\tbcc(NO)";
    return std::string(bcc) + ", ll" + YesNo(hasLossless) + ", lbr" + YesNo(hasLBR) + "\n\n" +
           "Source Samples    : " + std::to_string(GetNumSamples()) + "\n" +
           "Sample Rate       : " + std::to_string(GetSampleRate()) + "Hz\n" +
           "Samples Per Frame : " + std::to_string(GetSamplesPerFrame()) + "\n" +
           "Codec Delay       : " + std::to_string(GetDelay()) + "\n";
}

// Splits the content into start samples, whole frames and end samples. With 512 samples per frame,
// a start of 1024 and 10240 samples, the middle part is (10240 - 1024) / 512 = 18 frames. The
// guard also keeps the unsigned subtraction from wrapping when the count is below the start.
std::string KTLHDio::InfoFrameCountSection() {
    const uint64_t spf = GetSamplesPerFrame();
    const uint64_t start = GetStartSamples();
    const uint64_t samples = GetNumSamples();
    // Without a presentation there are no frames per sample: whole frames print 0.
    const uint64_t whole = spf == 0 || samples < start ? 0 : (samples - start) / spf;
    std::string text = "\nFrames Content    : " + std::to_string(start) + " + " + std::to_string(whole) +
                       " frames + " + std::to_string(GetEndSamples()) + "\n" +
                       "Frames Min Reqd   : " + std::to_string(static_cast<uint32_t>(GetMinFrameReqd())) +
                       "\n" + "Frames Hdr        : " + std::to_string(GetNumFrames()) + "\n" +
                       "Frames Navi       : " + std::to_string(frameStarts.size()) + "\n";
    // The list holds stored or synthesised entries, so a stream without a table is checked as
    // well. A mismatch adds the warning line and does not fail Info().
    if (static_cast<uint64_t>(static_cast<uint32_t>(GetNumFrames())) != frameStarts.size())
        text += "*** WARNING ***\n";
    return text;
}

// tcRef must already be read, as Info() does before calling. When FileTC() cannot set up the
// converter the section is left out instead of failing the report.
std::string KTLHDio::InfoTimecodeSection() {
    TCmath tc;
    if (!FileTC(tc)) return std::string();
    return "\nTimecode RATE     : " + GetTimecodeRateString() + "\n" +
           "Timecode START    : " + GetTimecodeStart() + "\n" +
           "Timecode END      : " + GetTimecodeStop(false) + "\n" +
           "Timecode REF      : " + tc.SamplesToTimecode(tcRef, false) + "\n\n";
}

std::string KTLHDio::InfoTextSection(const char* id) {
    if (!Locate(id, 0)) return std::string();
    std::string text;
    for (uint32_t i = 0; i < bitBufferLength; ++i) {
        // Zero bytes are dropped wherever they stand, so padding or a terminator does not end up
        // inside the report.
        if (bitBuffer[i] != 0) text += static_cast<char>(bitBuffer[i]);
    }
    TrimLineEnds(text);
    return text + "\n\n";
}

// Both objects must have been through Info(), since these fields come from the header in frame 0.
int KTLHDio::LBRMatch(const KTLHDio& other) const {
    const LBRHDR& a = lbrHeader;
    const LBRHDR& b = other.lbrHeader;
    const bool same = a.rateIndex == b.rateIndex && a.spkrMask == b.spkrMask && a.version == b.version &&
                      a.flags == b.flags && a.rateNibbles == b.rateNibbles;
    return same ? kToolOK : kToolNotCompatible;
}

// Compares what Info() stored, so it has to run on both files first. The first difference ends the
// test with kToolNotCompatible.
int KTLHDio::Match(KTLHDio& other, bool withTimecode) {
    if (hdrVersion != other.hdrVersion || hdrFlags != other.hdrFlags ||
        hdrPresentations != other.hdrPresentations || auprMask != other.auprMask)
        return kToolNotCompatible;
    if (GetSampleRate() != other.GetSampleRate() || GetSamplesPerFrame() != other.GetSamplesPerFrame() ||
        auprChannelMask != other.auprChannelMask)
        return kToolNotCompatible;
    if (withTimecode) {
        // HasTimecode() returns 0 when there is timecode, so one file without it is enough to
        // refuse the pair.
        if (HasTimecode() != 0 || other.HasTimecode() != 0) return kToolNotCompatible;
        const Position r = GetREF(), o = other.GetREF();
        if (GetTimecodeRate() != other.GetTimecodeRate() ||
            GetTimecodeRefClock() != other.GetTimecodeRefClock() || r.samples != o.samples ||
            r.remainder != o.remainder)
            return kToolNotCompatible;
    }
    if (!(lossyHeader == other.lossyHeader)) return kToolNotCompatible;
    const CKTLSubStrmHdr& s = substreamHeader.hdr;
    const CKTLSubStrmHdr& t = other.substreamHeader.hdr;
    // Presentation and asset counts are compared once both sync values are equal and nonzero; two
    // files without a substream header pass.
    if (substreamHeader.sync != other.substreamHeader.sync ||
        (substreamHeader.sync &&
         (s.nuNumAudioPresent != t.nuNumAudioPresent || s.nuNumAssets != t.nuNumAssets)))
        return kToolNotCompatible;
    const LLHDR& l = losslessHeader;
    const LLHDR& m = other.losslessHeader;
    // The product counts, not the split: 8 segments of 512 match 16 of 256, both 4096. Widening to
    // 64 bits first keeps a large product from wrapping.
    if (l.version != m.version || l.chSets != m.chSets ||
        uint64_t{l.segments} * l.segmentSize != uint64_t{m.segments} * m.segmentSize)
        return kToolNotCompatible;
    // Testing this file alone is enough, because hasLBR comes from auprMask and the masks were
    // found equal above.
    if (hasLBR) return LBRMatch(other);
    return kToolOK;
}
