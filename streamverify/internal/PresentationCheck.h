// The verifier's check of a container's audio presentation chunk against the stream it carries.
//
// A player trims the decoded output of a container by the chunk's figures: it drops the first
// codec-delay samples and keeps the source sample count after them (a count of 0 means unknown:
// nothing is trimmed). Both figures are at the chunk's maximum sample rate, which a player
// scales to the stream's own rate when the two differ. A chunk whose rate is not one of the
// stream format's sample rates, or whose delay and count ask for more samples than the decoded
// frames hold, makes a player output the wrong audio: the check names each such field in a text
// of its own, and a figure at another rate than the stream's at both rates. It only reads its
// arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CKTLHDAudioPresMetaHdr;

// What the decoded stream really holds.
struct KTLVerifyCarried {
    uint32_t frames = 0;          // frames decoded
    unsigned samplesPerFrame = 0; // samples of one frame at sampleRate
    unsigned sampleRate = 0;      // Hz, the stream's own (its first asset's) maximum rate; 0 unknown
};

// The failures of presentation chunk `index`, one text (a whole line) per failing field; empty
// when the chunk passes. Without a known stream rate or frame length only the rate is checked.
std::vector<std::string> KTLVerifyPresentation(const CKTLHDAudioPresMetaHdr& pres, unsigned index,
                                               const KTLVerifyCarried& carried);
