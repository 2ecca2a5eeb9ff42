// Fuzz target for the tools' container access: the input is written to a file of its own,
// opened with KTLHDio (the information pass included), and the file used the way the tool
// jobs do (field getters, the report, frame headers, frame-range sizes and copies, timecode
// checks, chunk copies, field setters). Tool codes may be thrown as ErrorCodes; nothing else
// may escape, crash or read out of bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "toolserver/internal/KTLHDio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/ktlhdio_fuzz_" + std::to_string(getpid()) + ".ktlhd";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    {
        KTLHDio io;
        if (io.Open(path) == 0) {
            kstream sink;
            sink.open("/dev/null", "wb");
            try {
                io.GetProperties();
                io.Match(io, true);
                io.UnpackFrame(1, 0);
                io.SetBitPosition(0);
                io.UnpackLOSSYheader();
                io.UnpackSUBSTREAMheader();
                io.UnpackLOSSLESSheader();
                io.UnpackLBRheader();
                io.GetTimecodeRange(false);
                io.GetTimecodeDuration();
                io.GetMinFrameReqd();
                io.GetStartSamples();
                io.GetEndSamples();
                io.CalcFrame("00:00:01:00", 2);
                io.CalcDelay("00:00:01:00", 1);
                io.CheckTimes("00:00:00:00", "23:59:59:00");
                _BLACKTIME lead, trail;
                io.TCminusFrames("00:00:01:00", lead);
                io.TCplusFrames("00:00:01:00", trail);
                io.EstimateSize(0, 0);
                io.EstimateSize(1, 3);
                io.ExportData(0, 2, sink);
                io.SaveChunks(sink);
                io.CheckNaviWidth(io, io);
                io.OpenNaviHeader(sink);
                io.ExportNavi(0, 0, io, sink);
                io.SetDelay(io.GetDelay());
                io.SetNumSamples(io.GetNumSamples());
                io.SetTimecode("00:00:10:00");
            } catch (const ErrorCodes&) {
            }
        }
    }
    unlink(path.c_str());
    return 0;
}
