/*
 * Turns a command line into decoder options, decodes the named file frame by frame, and compares
 * the number of frames decoded with the number expected. Options must be complete before the
 * decoder is initialised, because the initialisation takes them together with the file name. The
 * decode loop counts frames and remembers where the first failure showed. The checks after it then
 * raise the stream's bFrameErrorFlag, which the decoder and this program share as the one record
 * of failure. The verdict and the exit status are read from that flag just before the decoder is
 * freed.
 */
#include "streamverify/internal/StreamVerify.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "decoder/frontend/DecCInterface.h"
#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecStream.h"
#include "report/ReportChannel.h"
#include "streamverify/internal/PresentationCheck.h"

namespace {

// Adapts the report interface to the process-wide sink of ReportChannel.h, so it holds no state of
// its own and one instance can serve all callers.
class StdioReport final : public KTLVerifyReport {
  public:
    void Write(Stream stream, std::string_view text) override {
        // The two Stream enums are distinct types, hence the explicit mapping; a value other than
        // Err goes to standard output.
        ktlreport::StdioSink().Message(stream == Err ? ktlreport::Stream::Err : ktlreport::Stream::Out, text);
    }
    // Flushes standard output alone, where everything but the usage text is written.
    void Flush() override { ktlreport::StdioSink().Flush(ktlreport::Stream::Out); }
};

// A text formatted as printf does, to the report's standard output.
void Print(KTLVerifyReport& report, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats in two passes, the first only measuring, so that a long text such as one with a file
// path is not cut at a fixed buffer size.
void Print(KTLVerifyReport& report, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // A va_list is used up by the call that reads it, so the measuring pass needs a copy and
    // leaves args intact for the second pass.
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    // Zero is an empty text and a negative value a formatting error; neither reaches the report.
    if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a terminating zero. The
        // pop_back below drops it again, so that the report gets exactly n bytes.
        std::string text(size_t(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, args);
        text.pop_back();
        report.Write(KTLVerifyReport::Out, text);
    }
    va_end(args);
}

const char* const kUsage[] = {
    "Usage: fileName\n",
    "\t--VerifyOnlyCore instructs the verifier to verify only core in core substream.\n",
    "\t--VerifyOnlyCoreSubStream instructs the verifier to verify only core substream.\n",
    "\t--AudioPresentIndexM/N instructs the verifier to verify audio presentation index=N in ExtSSID=M.\n",
    "\t\t(default=lowest ExtSSID and audio presentation index=0).\n",
    "\t--MultipleAssetDecode instructs the verifier to verify only multiple assets.\n",
    "\t--ReplaceSetn/m instructs the verifier to use m ch set for replace set group n.\n",
    "\t--SpkrOutN designates sound field speaker output configuration\n",
    "\t\tusing output ch speaker activity configuration mask.\n",
    "\t--SndFldSpkOutIndexM instructs the verifier to use M sound field speaker out configuration.\n",
    "\t\tWhen --SpkrOutN is designated, then --SndFldSpkOutIndexM is ignored.\n",
};

// The one-character value at position i of arg: its digit, 0 for a non-digit or past the end.
int DigitAt(const std::string& arg, size_t i) {
    if (i >= arg.size()) return 0;
    const char c = arg[i];
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

// The decimal number from position i on (0 when none); values beyond 32 bits saturate.
long NumberFrom(const std::string& arg, size_t i) {
    // Keeps the pointer handed to strtol inside the string when the option ends right after its
    // name.
    if (i >= arg.size()) return 0;
    errno = 0;
    long v = std::strtol(arg.c_str() + i, nullptr, 10);
    // Where long has 64 bits, strtol can return more than an int holds; the two clamps keep the
    // callers' conversions to int exact.
    if (v > 0x7FFFFFFFL) v = 0x7FFFFFFFL;
    if (v < -0x7FFFFFFFL) v = -0x7FFFFFFFL;
    return v;
}

// Gives -1 for a null path or a failed stat. The caller replaces its expected frame count only
// when the size lies beyond the first frame's position, so a failure leaves the decoder's own
// count in place.
long long FileSizeOf(const char* path) {
    struct stat info {};
    return path != nullptr && stat(path, &info) == 0 ? (long long)info.st_size : -1;
}

bool StartsWith(const std::string& arg, const char* prefix) {
    // Searching backwards from position 0 can match only at the very start, so the rest of the
    // argument is not scanned.
    return arg.rfind(prefix, 0) == 0;
}

// Value after a one-digit index at `at`: at + 1, or at + 2 when a '/' separates them.
size_t SecondIndexPos(const std::string& arg, size_t at) {
    // For "--ReplaceSet1/5" the group digit is at 12 and the slash at 13, so the result is 14,
    // where the 5 stands. "--ReplaceSet15" gives 13 and reads the same pair.
    return at + 1 < arg.size() && arg[at + 1] == '/' ? at + 2 : at + 1;
}

// Applies one argument to config. Fixed offsets such as 19 or 12 are the lengths of the option
// names, so renaming an option means changing its offset too. An unknown option falls through all
// the branches and is accepted without effect. On an error, what earlier options wrote to config
// stays there.
KTLVerifyParse ApplyOption(const std::string& arg, CKTLDecConfig* config, KTLVerifyReport& report) {
    if (arg == "--VerifyOnlyCore") {
        config->SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE, true);
        // Clears these bits whatever earlier options left in them, so that the mode just set does
        // not combine with theirs.
        for (unsigned bit : {4u, 64u, 128u})
            config->SetSpecialDecodeMode(bit, false);
    } else if (arg == "--VerifyOnlyCoreSubStream") {
        config->SetSpecialDecodeMode(KTLDEC_SPECIAL_ONLY_CORE_SUBSTREAM, true);
        for (unsigned bit : {2u, 64u, 128u})
            config->SetSpecialDecodeMode(bit, false);
    } else if (StartsWith(arg, "--AudioPresentIndex")) {
        // A missing or non-digit index reads as 0, so the bare option selects index 0 in both
        // places.
        const int m = DigitAt(arg, 19);
        if (m > 3) {
            Print(report, "\n\tInvalid ExtSSID index designated =%d).\n", m);
            return KTLVERIFY_CONFIG_ERROR;
        }
        config->nExtSSIndex = m;
        const int n = DigitAt(arg, SecondIndexPos(arg, 19));
        if (n > 7) {
            Print(report, "\n\tInvalid audio presentation index designated =%d).\n", n);
            return KTLVERIFY_CONFIG_ERROR;
        }
        config->nAudioPresentIndex = n;
    } else if (StartsWith(arg, "--MixOutIndex")) {
        config->nMixOutIndex = int(NumberFrom(arg, 13));
    } else if (arg == "--MultipleAssetDecode") {
        config->bMultipleAssetDecode = true;
    } else if (StartsWith(arg, "--ReplaceSet")) {
        const int n = DigitAt(arg, 12);
        const int m = DigitAt(arg, SecondIndexPos(arg, 12));
        // A missing group digit reads as 0 and is rejected here, unlike the index options above,
        // where 0 is a valid choice.
        if (n < 1 || n > 3) {
            Print(report, "\n\tInvalid replacement group index designated =%d).\n", n);
            return KTLVERIFY_CONFIG_ERROR;
        }
        if (m > 15) {
            Print(report, "\n\tInvalid active replacement chset index designated =%d).\n", m);
            return KTLVERIFY_CONFIG_ERROR;
        }
        config->SetDesiredActiveReplacementChSetIndex(unsigned(n), m);
    } else if (StartsWith(arg, "--SndFldSpkOutIndex")) {
        const int m = DigitAt(arg, 19);
        if (m > 3) {
            Print(report, "\n\tInvalid sound field speaker out config index designated =%d).\n", m);
            return KTLVERIFY_CONFIG_ERROR;
        }
        config->nSndFldSpkrOutIndex = m;
    } else if (StartsWith(arg, "--SpkrOut")) {
        // Both masks are reset first, so a repeated option replaces the earlier one, and an
        // accepted value of 0 leaves no speaker mask set.
        config->nuSpkrOutMask = config->nuSpkrOutChMask = 0;
        const long value = NumberFrom(arg, 9);
        const unsigned mask = unsigned(value);
        // The sign is tested on the signed value, since a negative number converted to unsigned
        // would look like a large mask.
        if (value < 0 || !CKTLDecConfig::IsValidSpkrOut(mask)) {
            Print(report, "SpkrOut=%d configuration is not supported by decoder\n", int(value));
            return KTLVERIFY_CONFIG_ERROR;
        }
        if (mask != 0) {
            config->nuSpkrOutMask = mask;
            // The channel mask is derived from the speaker mask, and the two have to be changed
            // together to stay in step.
            KTLConvertSpkrOutChMaskToChMask(mask, config->nuSpkrOutChMask);
        }
    }
    return KTLVERIFY_GO;
}

void PrintBitRateLines(KTLVerifyReport& report, unsigned coreBytes, double frameDuration) {
    // No core bytes means there is no core rate to show, so both lines are left out.
    if (coreBytes == 0) return;
    Print(report, "Core FSIZE (bytes): \t%d\n", int(coreBytes));
    Print(report, "Core Bitrate (kbps): \t%d\n", int(KTLVerifyBitRate(coreBytes, frameDuration)));
}

// The container's selected audio presentation chunk against the frames decoded: prints each
// field that fails; true when the chunk passes.
bool CheckContainerPresentation(KTLVerifyReport& report, CKTLDecStream& stream, uint32_t framesDecoded) {
    const CKTLHDFile* file = stream.Input().m_pHDFile.get();
    // A negative index, meaning none was chosen, is taken as the first presentation.
    const unsigned index = unsigned(std::max(stream.Options().nAudioPresentIndex, 0));
    const CKTLHDAudioPresMetaHdr* pres = file != nullptr ? file->GetAudioPresHdr(index) : nullptr;
    if (pres == nullptr) return true; // the decoder opens no container without it
    KTLVerifyCarried carried;
    carried.frames = framesDecoded;
    double frameDuration = 0.0;
    unsigned coreBytes = 0;
    const CKTLAssetHeader* asset = stream.FirstAsset();
    // The stream rate is filled in only when the frame data is available too. Otherwise it stays
    // 0, and KTLVerifyPresentation then checks nothing but the chunk's own rate.
    if (asset != nullptr && stream.GetCoreVerifyData(carried.samplesPerFrame, coreBytes, frameDuration))
        carried.sampleRate = asset->nuMaxSampleRate;
    // With equal rates, 100 frames of 512 samples hold 51200: a delay of 1024 leaves room for a
    // count of 50176, and 50177 fails.
    const std::vector<std::string> failures = KTLVerifyPresentation(*pres, index, carried);
    for (const std::string& line : failures)
        report.Write(KTLVerifyReport::Out, line);
    return failures.empty();
}

} // namespace

KTLVerifyReport& KTLVerifyStdio() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that use it as a default argument.
    static StdioReport report;
    return report;
}

unsigned KTLVerifyBitRate(unsigned bytes, double frameDuration) {
    // 1001 bytes in 0.01 s are 8008 bits over 10, or 800.8, returned as 800. A duration of 0 gives
    // infinity, which the upper limit catches, or not-a-number when bytes is 0 as well.
    const double q = double(bytes) * 8.0 / (1000.0 * frameDuration);
    // Written as a negated comparison because every ordered comparison with not-a-number is false;
    // q < 0.0 would let it through to the conversion, which is undefined for such a value.
    if (!(q >= 0.0)) return 0; // negative, or not a number
    if (q > 4294967295.0) return 4294967295u;
    return unsigned(q);
}

KTLVerifyParse parseCmdLine(int argc, char** argv, CKTLDecConfig* config, KTLVerifyReport& report) {
    Print(report, "\n****** KTLHD Verification Tool Version %s.%s %s %s ******\n", "325", "47", __DATE__,
          __TIME__);
    if (argc < 2) {
        for (const char* line : kUsage)
            report.Write(KTLVerifyReport::Err, line);
        return KTLVERIFY_USAGE;
    }
    // Starts at the file name's own place, so a first argument beginning with "--" is applied as
    // an option as well as being opened as the file later.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string arg = argv[i];
        if (!StartsWith(arg, "--")) continue;
        // Stops at the first bad option, so one message is printed and later arguments are not
        // applied.
        if (ApplyOption(arg, config, report) == KTLVERIFY_CONFIG_ERROR) return KTLVERIFY_CONFIG_ERROR;
    }
    return KTLVERIFY_GO;
}

int StreamVerifyMain(int argc, char** argv, KTLVerifyReport& report) {
    CKTLDecConfig options;
    // Has to be set before KTLDecodeInit, which receives these options.
    options.bStreamVerify = true;
    const KTLVerifyParse parsed = parseCmdLine(argc, argv, &options, report);
    if (parsed == KTLVERIFY_USAGE) return 1;
    if (parsed == KTLVERIFY_CONFIG_ERROR) {
        report.Flush();
        return 2;
    }
    void* handle = KTLDEC_SW_ALLOCATE_C_();
    CKTLDecStream* stream = KTLDecStreamFromHandle(handle);
    // The stream is tested first, so the handle is used for the initialisation only once it has
    // yielded a stream. argv[1] exists here, since fewer than two arguments ended in the usage
    // above.
    if (stream == nullptr || !static_cast<CKTLDecHdl*>(handle)->KTLDecodeInit(&options, argv[1])) {
        Print(report, "Error initializing verifier with encoded file %s.\n", argv[1]);
        KTLDEC_SW_FREE_C_(handle);
        report.Flush();
        return 1;
    }
    KTLDEC_SW_KTLHD_DumpInfo(handle);
    Print(report, "\n");
    const bool container = stream->GetDecStreamMode(KTLDEC_SMODE_CONTAINER);
    uint32_t counter = 0;
    bool lossless = false;
    // A container states its total, which is fetched after the loop; for other streams this stays
    // false unless the lossy branch below obtains a count.
    bool haveExpected = container;
    unsigned expected = 0;
    // The frames verified cleanly before the first failure: a further asset of a substream that
    // fails marks its frame without ending the decode, and the verdict names that frame.
    uint32_t cleanFrames = 0;
    bool failureSeen = false;
    // Where the first two frames start: a WAV-wrapped stream (an S/PDIF stream file) holds one
    // frame per burst, so its frames lie that far apart whatever their own size.
    long long firstPos = -1, pitch = 0;
    while (static_cast<CKTLDecHdl*>(handle)->KTLDecodeFrame()) {
        ++counter;
        if (counter == 1) firstPos = stream->LastFrame().nPos;
        // Needs two frames. With a single one pitch stays 0, and the estimate from the file size,
        // which divides by it, is skipped.
        if (counter == 2) pitch = stream->LastFrame().nPos - firstPos;
        // Latched at the first sighting: a flag first seen after frame 7 gives 6 clean frames, and
        // later errors do not move that number.
        if (!failureSeen && stream->bFrameErrorFlag) {
            failureSeen = true;
            cleanFrames = counter - 1;
        }
        // The stream's facts are printed once, from the first frame; later passes only count
        // frames and watch the flag.
        if (counter != 1) continue;
        int channels = 0, sampleRate = 0, bits = 0;
        unsigned channelMask = 0, duration = 0;
        KTLDEC_SW_DecodeGetHeaderData(handle, nullptr, channels, sampleRate, bits, channelMask, duration);
        Print(report, "\t\t\t\t\t\t\r");
        if (container) continue;
        Print(report, "Num Channels = %d\n", channels);
        Print(report, "Sample Rate = %d\n", sampleRate);
        unsigned samplesPerFrame = 0, coreBytes = 0, extBytes = 0;
        double frameDuration = 0.0;
        if (KTLDEC_SW_GetDecodeMode(handle, 8)) {
            stream->GetCoreVerifyData(samplesPerFrame, coreBytes, frameDuration);
            Print(report, "Lossy + Lossless Encode\n");
            Print(report, "Samples per frame: %d\n", int(samplesPerFrame));
            PrintBitRateLines(report, coreBytes, frameDuration);
            Print(report, "Ext Bitrate (kbps): VBR\n");
            lossless = true;
        } else {
            // The return value tells whether expected was filled in; without it no count
            // comparison is made below.
            haveExpected =
                stream->GetLossyVerifyData(expected, samplesPerFrame, coreBytes, extBytes, frameDuration);
            Print(report, "Lossy Encode\n");
            Print(report, "Samples per frame: %d\n", int(samplesPerFrame));
            PrintBitRateLines(report, coreBytes, frameDuration);
            if (extBytes != 0)
                Print(report, "Ext Bitrate (kbps): \t%d\n", int(KTLVerifyBitRate(extBytes, frameDuration)));
        }
    }
    if (container) expected = stream->ContainerTotalFrames();
    if (!container && haveExpected && pitch > 0 && stream->GetDecStreamMode(KTLDEC_SMODE_WAV_WRAPPED)) {
        // The frames from the first one to the end of the file, one every pitch bytes; a burst's
        // preamble before the first frame or a closing pause after the last are less than half
        // a burst.
        const long long size = FileSizeOf(argv[1]);
        // Half a pitch is added so that the division rounds to nearest. With the first frame at
        // 60, a pitch of 2000 and a file of 20044 bytes, (19984 + 1000) / 2000 gives 10, where
        // plain division would give 9.
        if (size > firstPos) expected = unsigned((size - firstPos + pitch / 2) / pitch);
    }
    if (lossless && !container) haveExpected = false;
    if (haveExpected) {
        // Only an exact match succeeds; decoding more frames than expected is treated as a
        // mismatch too.
        if (counter == expected) {
            Print(report, "%d out of %d frames verified successfully\n", int(counter), int(counter));
        } else {
            Print(report, "Only %d out of %d frames verified successfully\n", int(counter), int(expected));
            Print(report, "Either stream is incomplete or stream will cause decoder to lose synch.\n");
            stream->bFrameErrorFlag = true;
        }
    }
    // A container whose every frame decoded is then held to what its header tells a player.
    if (container && counter != 0 && counter == expected &&
        !CheckContainerPresentation(report, *stream, counter))
        stream->bFrameErrorFlag = true;
    // A container cut short in any chunk, the trailing ones after the stream data included, fails.
    if (container) {
        const CKTLHDFile* file = stream->Input().m_pHDFile.get();
        // -1 stands for no cut, so a stream without a container file object passes this test.
        const int64_t cut = file != nullptr ? file->GetTruncatedChunkPos() : -1;
        if (cut >= 0) {
            Print(report,
                  "The container is truncated: its chunk at byte %lld runs past the end of the file.\n",
                  (long long)cut);
            stream->bFrameErrorFlag = true;
        }
    }
    // A stream of which no frame decoded never passes.
    if (counter == 0) stream->bFrameErrorFlag = true;
    // Copied out now because the stream is reached through the handle, which is freed before the
    // return.
    const bool failed = stream->bFrameErrorFlag;
    if (failed) {
        // When no frame raised the flag during the loop, the failure came from a check after it,
        // and the number of decoded frames is named instead.
        Print(report, "\nStream fails verification at frame#: %d.\n",
              int(failureSeen ? cleanFrames : counter));
    } else {
        Print(report, "\nStream passes verification with no errors.\n");
    }
    KTLDEC_SW_FREE_C_(handle);
    report.Flush();
    return failed ? 1 : 0;
}
