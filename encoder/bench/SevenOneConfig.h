// The 7.1 configuration the XXCh tests and benchmarks encode: L R C LFE Ls Rs in the first channel
// set, the rear surrounds Lsr Rsr in a set of their own with the given rows of their down-mix
// matrix into the first set's surrounds, at a lossy bit rate on Blu-ray media. Up to 1536 kbit/s
// the rear set travels in XXCh inside the core substream, above it in the extension substream.
#pragma once

#include <string>

namespace encbench {

// Rows of a rear set that mixes into nothing: no down-mix is embedded.
inline const char* const kSilentRearRows = "Ls = 0.0 INF INF\nRs = 0.0 INF INF\n";

inline std::string SevenOneConfig(const std::string& rows, const std::string& bitRate) {
    return "BEGIN CHSETOBJ main\n CHANNEL L KTL_CHCFG_LEFT\n CHANNEL R KTL_CHCFG_RIGHT\n CHANNEL C "
           "KTL_CHCFG_CENTER\n"
           " CHANNEL LFE KTL_CHCFG_LFE_1\n CHANNEL Ls KTL_CHCFG_SRRD_LEFT\n CHANNEL Rs KTL_CHCFG_SRRD_RIGHT\n"
           " BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = " +
           bitRate +
           "\n END LOSSY\nEND CHSETOBJ\n"
           "BEGIN CHSETOBJ back\n CHANNEL Lsr KTL_CHCFG_REAR_SRRD_LEFT\n CHANNEL Rsr "
           "KTL_CHCFG_REAR_SRRD_RIGHT\n"
           " BITWIDTH = 24\n SAMPLERATE = 48000\n DOWNMIX_MATRIX = Back\nEND CHSETOBJ\n"
           "BEGIN MATRIX Back\nINPUT Lsr Rsr\nL = 0.0 INF INF\nR = 0.0 INF INF\nC = 0.0 INF INF\n"
           "LFE = 0.0 INF INF\n" +
           rows + "END MATRIX\nBEGIN PACKAGE\n main\n back\n MEDIA_TYPE = BD\nEND PACKAGE\n";
}

} // namespace encbench
