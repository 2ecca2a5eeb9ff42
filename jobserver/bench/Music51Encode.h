// The encodes of the corpus's 5.1 / 48 kHz / 24-bit item that the benchmarks time and verify:
// their configuration text and one run through the encode transaction. Benchmarks
// only; not part of any library.
#pragma once

#include <string>

#include "jobserver/internal/TransactionEncode.h"

namespace encodebench {

// One 5.1 channel set with a lossless stream (navigation table every frame), a 1509.75 kbit/s
// core, or both, in a BD package.
inline std::string Config51(bool lossless = true, bool core = false) {
    std::string s =
        "BEGIN CHSETOBJ main51\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n"
        " CHANNEL C KTL_CHCFG_CENTER\n CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n"
        " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n BITWIDTH = 24\n SAMPLERATE = 48000\n";
    if (core) s += " BEGIN LOSSY\n  BITRATE = 1509750\n END LOSSY\n";
    if (lossless) s += " BEGIN LOSSLESS\n  NAV_TABLE_FRAME_INTERVAL = 1\n END LOSSLESS\n";
    return s + "END CHSETOBJ\nBEGIN PACKAGE\n main51\n MEDIA_TYPE = BD\n TIMECODE RATE = 24\n"
               " TIMECODE START = 01:00:00:00\n TIMECODE REF = 01:00:00:00\nEND PACKAGE\n";
}

// The WAV at input encoded with the configuration file cfg into base + ".ktlhd"; the job's
// result (0 for success).
inline int EncodeFile(const std::string& input, const std::string& cfg, const std::string& base) {
    TransactionData data;
    data.id = 1;
    data.command = "\"" + input + "\" -f\"" + cfg + "\" -s24 -g0 -o\"" + base + "\"";
    TransactionEncode job(&data);
    job.setState(JOB_RUNNING);
    const int rc = job.process();
    job.setState(JOB_FINISHED);
    return rc;
}

} // namespace encodebench
