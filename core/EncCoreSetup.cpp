// Per-encode choices of the core encoder.
#include "core/EncCoreSetup.h"

const char* const kUndeterminedSubframes =
    "Encoder::Encoder(): Undetermined subframe and subsubframe sizes.";

bool CoreFrameGeometry(int frameSize, int& subsubframes, int& subframes)
{
    switch (frameSize) {
    case 256: subsubframes = 1; subframes = 1; return true;
    case 512: subsubframes = 2; subframes = 1; return true;
    case 1024:
    case 2048:
    case 4096: subsubframes = 4; subframes = frameSize / 32 / 8 / 4; return true;
    case 3840: subsubframes = 3; subframes = 5; return true;
    default: return false;
    }
}

EncCoreLimits CoreLimits(int coreBitRate, int channels, bool reducedAlloc, bool huffScales,
                         bool huffAbits)
{
    EncCoreLimits l;
    l.bLowRate = channels > 0 && coreBitRate / 1000 / channels < 154;
    l.nActiveCosts = reducedAlloc ? 13 : (l.bLowRate ? 16 : 25);
    l.nLargestAbits = l.nActiveCosts - 1;
    l.nLinearAbitsBits = (l.bLowRate || reducedAlloc) ? 4 : 5;
    l.b7BitScales = !(l.bLowRate || huffScales);
    l.bHuffAbits = huffAbits && l.nLargestAbits == 12;
    return l;
}

int CoreMinAbitsRow(int kbitPerChannel)
{
    if (kbitPerChannel > 255)
        return 0;
    return kbitPerChannel >= 128 ? 1 : 2;
}

int X96MinAbitsRow(int bitsPerBand)
{
    if (bitsPerBand <= 1499)
        return 0;
    if (bitsPerBand <= 2499)
        return 1;
    return bitsPerBand <= 3499 ? 2 : 3;
}
