/*
 * Turns the fields of a LOSSYHDR into a block of text for people to read. The helpers turn coded
 * values into names, and summary sets those names beside the raw numbers, then adds the auxiliary
 * lines when the header has them.
 */
#include "toolserver/internal/FrameHeaders.h"

#include <cstdio>

namespace {

const char* AmodeName(uint32_t v) {
    static const char* const names[] = {"A",     "A+B",   "L+R",     "(L+R) (L-R)", "Lt+Rt",
                                        "C+L+R", "L+R+S", "C+L+R+S", "L+R+SL+SR",   "C+L+R+SL+SR"};
    // There are ten names, for codes 0 to 9; the test keeps larger codes from reading past the
    // array.
    return v < 10 ? names[v] : "Invalid";
}

const char* SfreqName(uint32_t v) {
    switch (v) {
    case 1:
        return "8kHz";
    case 2:
        return "16kHz";
    case 3:
        return "32kHz";
    case 6:
        return "11.025kHz";
    case 7:
        return "22.05kHz";
    case 8:
        return "44.1kHz";
    case 11:
        return "12kHz";
    case 12:
        return "24kHz";
    case 13:
        return "48kHz";
    default:
        return "Invalid";
    }
}

const char* PcmrName(uint32_t v) {
    switch (v) {
    case 0:
        return "16 bit";
    case 1:
        return "16 bit (ES)";
    case 2:
        return "20 bit";
    case 3:
        return "20 bit (ES)";
    case 5:
        return "24 bit (ES)";
    case 6:
        return "24 bit";
    default:
        return "Invalid";
    }
}

const char* DmixTypeName(uint32_t v) {
    static const char* const names[] = {"1/0", "Lo/Ro", "LtRt", "3/0", "2/1", "2/2", "3/1", "Unused"};
    // The mask keeps the index inside the eight names: 9 reads as 1, Lo/Ro.
    return names[v & 7];
}

} // namespace

std::string LOSSYHDR::summary() const {
    // Without a sync word there is no header to describe, and the result is empty.
    if (sync() == 0) return std::string();
    char dial[32];
    // Signed, because the level can come out below zero: a field of 4 gives 4 - 31 = -27 in
    // version 7 and 4 - 15 = -11 in version 6.
    const int dn = static_cast<int>(field[kCoreDIALNORM]);
    if (field[kCoreVERNUM] == 7)
        snprintf(dial, sizeof dial, "%d dBFS LeqA", dn - 31);
    else if (field[kCoreVERNUM] == 6)
        snprintf(dial, sizeof dial, "%d dBFS LeqA", dn - 15);
    else
        snprintf(dial, sizeof dial, "Invalid Version");
    std::string aux = "\tAuxf=" + std::to_string(field[kCoreAUXF]) + "\n";
    if (field[kCoreAUXF]) {
        if (auxTimeStamp) aux += "\t- Time Stamp=\n";
        if (auxDynCoeff) aux += std::string("\t- Downmix Type=") + DmixTypeName(auxDmixType) + "\n";
    }
    char text[512];
    // snprintf would cut this part at 511 characters; aux is joined afterwards and does not count
    // towards that.
    snprintf(text, sizeof text,
             "LOSSY:\n\tFSize=%d\n\tAmode=%d [%s]\n\tLFF=%d\n\tSFreq=%d [%s]\n\tPCMR=%s\n\tDialNorm=%s\n",
             static_cast<int>(field[kCoreFSIZE]), static_cast<int>(field[kCoreAMODE]),
             AmodeName(field[kCoreAMODE]), static_cast<int>(field[kCoreLFF]),
             static_cast<int>(field[kCoreSFREQ]), SfreqName(field[kCoreSFREQ]), PcmrName(field[kCorePCMR]),
             dial);
    return text + aux;
}
