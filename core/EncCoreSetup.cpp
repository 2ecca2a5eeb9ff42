// Per-encode choices of the core encoder.
#include "core/internal/EncCoreSetup.h"

#include <cstdio>
#include <string>

#include "core/CoreReport.h"

namespace coreenc {

// Turns encoder settings into the fixed choices of one encode: how a frame divides, which
// allocation limits apply, which table row to start from and how many subbands each channel codes.
// The small selectors are pure functions of their arguments and share no state. The layout step
// works in a set order: it clears the result, assigns per-channel counts, lets joint coding lower
// some of them, then checks the final counts. Configuration errors come back as message text.
const char* const kUndeterminedSubframes = "Encoder::Encoder(): Undetermined subframe and subsubframe sizes.";

// In each accepted size, subframes * subsubframes * 256 equals frameSize, for example 5 * 3 * 256
// = 3840. An unlisted size returns false and leaves both outputs untouched, so the caller must
// test the result before using them.
bool CoreFrameGeometry(int frameSize, int& subsubframes, int& subframes) {
    switch (frameSize) {
    case 256:
        subsubframes = 1;
        subframes = 1;
        return true;
    case 512:
        subsubframes = 2;
        subframes = 1;
        return true;
    case 1024:
    case 2048:
    case 4096:
        subsubframes = 4;
        // With four subsubframes of 256 samples, 1024, 2048 and 4096 give 1, 2 and 4 subframes.
        subframes = frameSize / 32 / 8 / 4;
        return true;
    case 3840:
        subsubframes = 3;
        subframes = 5;
        return true;
    default:
        return false;
    }
}

EncCoreLimits CoreLimits(int coreBitRate, int channels, bool reducedAlloc, bool huffScales, bool huffAbits) {
    EncCoreLimits l;
    // Integer division truncates twice, so 768000 over 5 channels gives 153 and counts as low
    // rate, while 770000 gives 154 and does not. A channel count of zero skips the division and is
    // treated as not low.
    l.bLowRate = channels > 0 && coreBitRate / 1000 / channels < 154;
    // Reduced allocation takes precedence over the rate test. The highest index is one less than
    // the count, so it becomes 12, 15 or 24.
    l.nActiveCosts = reducedAlloc ? 13 : (l.bLowRate ? 16 : 25);
    l.nLargestAbits = l.nActiveCosts - 1;
    // Four bits reach 15, enough for indices up to 12 or 15; the 25-entry case needs five. Keep
    // this condition in step with the counts above.
    l.nLinearAbitsBits = (l.bLowRate || reducedAlloc) ? 4 : 5;
    l.b7BitScales = !(l.bLowRate || huffScales);
    l.bHuffAbits = huffAbits && l.nLargestAbits == 12;
    return l;
}

int CoreMinAbitsRow(int kbitPerChannel) {
    if (kbitPerChannel > 255) return 0;
    return kbitPerChannel >= 128 ? 1 : 2;
}

// Rows rise with the bit count here, opposite to CoreMinAbitsRow: 1499 gives row 0, 1500 row 1,
// 2500 row 2 and 3500 row 3.
int X96MinAbitsRow(int bitsPerBand) {
    if (bitsPerBand <= 1499) return 0;
    if (bitsPerBand <= 2499) return 1;
    return bitsPerBand <= 3499 ? 2 : 3;
}

namespace {

// A setting of 32 or more means "not set" and yields the fallback; 31 is the highest value that
// counts as an override.
int Override(int value, int fallback) {
    return value > 31 ? fallback : value;
}

// Makes channel ch joint-intensity coded from source channel src from band start on.
void Join(EncLayout& out, int ch, int src, int start) {
    // The source is stored one-based so that zero can mean "not joined"; readers must subtract
    // one.
    out.nJoinx[ch] = src + 1;
    out.nSubs[ch] = out.nVqsub[ch] = start;
}

} // namespace

const char* LayoutSubbands(const EncLayoutSettings& s, EncLayout& out) {
    out = EncLayout{};
    out.nChannels = s.nPrimary + s.nExtChannels;
    // This check must precede the division by nChannels and the per-channel loops.
    if (out.nChannels < 1 || out.nChannels > 16) return "LayoutSubbands: the channel count must be 1 to 16.";
    const float threshold = static_cast<float>(s.nSamplesAtInputRate) * 160000.0f *
                            static_cast<float>(s.nX96Bands) / (static_cast<float>(s.nInputRate) * 64.0f);
    const bool x96Short = out.nChannels > 0 && s.dX96Budget / out.nChannels < threshold;
    const bool centre = s.nAMODE == 0 || s.nAMODE == 5 || s.nAMODE == 7 || s.nAMODE == 9;
    // Index of the first channel of the front pair: a centre channel, when present, takes index 0
    // and moves the pair to 1 and 2. Channels after the pair, extension channels included, use the
    // surround settings.
    const int front = centre ? 1 : 0;
    for (int c = 0; c < out.nChannels; ++c) {
        if (centre && c == 0) {
            out.nSubs[c] = Override(s.nCentreSubs, s.nSubs);
            out.nVqsub[c] = Override(s.nCentreVqsub, s.nVqsub);
        } else if (c < front + 2) {
            out.nSubs[c] = s.nSubs;
            out.nVqsub[c] = s.nVqsub;
        } else {
            out.nSubs[c] = Override(s.nSurroundSubs, s.nSubs);
            out.nVqsub[c] = Override(s.nSurroundVqsub, s.nVqsub);
        }
    }
    if (s.nAMODE == 3 && s.nSUMF)
        return "CEncoder::CEncode(): When AMODE=3, the left and right channels are already "
               "sum/difference encoded, so can not turn the front sum/difference mode on.";
    if (s.nAMODE > 1) {
        if (s.nFrontJoint < 32) Join(out, front + 1, front, s.nFrontJoint);
        // Tested after Join has run, because nJoinx shows whether a joint start below 32 really
        // took effect.
        if (s.nSUMF && (out.nJoinx[front] || out.nJoinx[front + 1]))
            return "CEncoder::CEncode(): ERROR in configuration of FRONT channels, sum/diff and "
                   "joint intensity coding do not mix.";
        if (x96Short) {
            out.bX96Joint[front + 1] = true;
            out.nX96JointStart = 32;
        }
    }
    const int surround = front + 2;
    if (s.nAMODE > 7) {
        out.nSurroundFirst = surround;
        if (s.nSurroundJoint < 32) Join(out, surround + 1, surround, s.nSurroundJoint);
        if (s.nSUMS && (out.nJoinx[surround] || out.nJoinx[surround + 1]))
            return "CEncoder::CEncode(): ERROR in configuration of SURROUNDING channels: sum/diff "
                   "and joint intensity coding do not mix.";
        // The joint start band is already set, since AMODE above 7 also passes through the front
        // branch.
        if (x96Short) out.bX96Joint[surround + 1] = true;
    }
    const int ext = s.nPrimary;
    // A single extension channel borrows from the first surround channel, while two extension
    // channels form their own pair.
    if (s.nExtChannels == 1 && !s.bXXCh && s.nExtJoint <= 31) Join(out, ext, surround, s.nExtJoint);
    if (s.nExtChannels == 2 && s.nExtJoint <= 31) {
        Join(out, ext + 1, ext, s.nExtJoint);
        if (x96Short) out.bX96Joint[ext + 1] = true;
    }
    for (int c = 0; c < out.nChannels; ++c) {
        const int j = out.nJoinx[c];
        // Runs last because Join rewrites nSubs. A joined channel must have strictly fewer
        // subbands than its source: start 20 against a source of 32 passes, against 20 it fails.
        if (j > 0 && out.nSubs[c] >= out.nSubs[j - 1]) {
            std::string text = "CEncoder::CEncoder() --- Joint intensity coding set up error:\n";
            text += "Number of active subbands in source channel #" + std::to_string(j - 1) + " = " +
                    std::to_string(out.nSubs[j - 1]) + " is smaller than that (" +
                    std::to_string(out.nSubs[c]) + ") in the joint channel #" + std::to_string(c);
            corereport::Say("%s", text.c_str());
            corereport::Flush();
            corereport::Fail("EncoderConfigError");
        }
    }
    return nullptr;
}

} // namespace coreenc
