// The parts of peak-bit-rate-controlled output that need no file: which lossless bytes each
// output frame carries under a transmit schedule, the XLL sync fields of its rewritten header,
// the nominal decoder-buffer size, the 90 kHz time stamps, and the split of a frame into access
// units of at most 2013 bytes with the modelled decoder-buffer occupancy.
//
// Plain values and functions: nothing here owns storage beyond its own members, reads a file or
// prints. A slot planned for a buffer without a schedule, or for a frame outside its records,
// is refused (false) and leaves the walk's state as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "streamformat/KTLintA.h"
#include "streamformat/PBRBuffer.h"

// Largest access unit of an extension part, bytes.
constexpr unsigned kPBRMaxAccessUnitBytes = 2013;
// Largest drain of the modelled decoder buffer per access unit handed out, bytes.
constexpr int kPBRMaxDrainBytes = 2048;

// Where the walk over the schedule stands between two output frames.
struct CPBRNavState {
    int nNavXmitEnd = -1;         // last source frame whose lossless data was (partly) taken
    int nNavLastXmitFrm = -1;     // source frame whose lossless data is partly taken
    uint32_t nNavVBRLeftOver = 0; // bytes of that frame's lossless data still to take
};

// One piece of a source frame's lossless data carried by an output frame.
struct CPBRSlotPiece {
    int nSrcFrame;    // source frame, from 0
    uint32_t nOffset; // first byte inside that frame's lossless data
    uint32_t nBytes;  // bytes taken
};

// What output frame nFrm carries in its lossless component.
struct CPBRSlot {
    uint32_t nXLLBytes = 0;            // lossless bytes the schedule transmits in this period
    bool bSync = false;                // a source frame starts in this slot
    uint32_t nDelayFrames = 0;         // frames from this slot until that source frame decodes
    uint32_t nSyncOffset = 0;          // bytes before the sync point (the end of an older frame)
    std::vector<CPBRSlotPiece> pieces; // in transmit order
    uint32_t nUnfilled = 0;            // bytes of the slot no source frame filled (0 when sound)
};

// Plans output frame nFrm from the walk's state and advances the state past it. The lossless
// bytes of source frame i are its record's encoded bits / 8.
bool PlanPBRSlot(CPBRBuffer& buf, int nFrm, CPBRNavState& nav, CPBRSlot& slot);

// The decoder-buffer size written into rewritten headers, kB: the schedule's peak in kB of 1024
// bytes rounded up, then up to a multiple of 16, at least 128.
unsigned PBRNominalBufferKB(int64_t peakBufferBits);

// Presentation time of frame k on the 90 kHz clock: floor(k x duration x 90000 + 0.5).
uint64_t PBRPresentationTime(int64_t k, double frameDurationSec);

// Splits one frame into access units: the core part first when there is one or when the
// extension part is empty (possibly 0 bytes), then the extension part in units of 2013 bytes
// with the remainder last. nCount is the number of units; sizes go to pSizes when given.
// Whether a frame of these parts starts with a core unit: when it has core bytes or nothing else.
inline bool PBRHasCoreUnit(unsigned nCore, unsigned nExt) {
    return nCore != 0 || nExt == 0;
}
bool PBRSplitAccessUnits(unsigned nCore, unsigned nExt, int& nCount, CKTLintA* pSizes);

// Access units of the frames of an output, handed out one by one, with the decoder-buffer
// occupancy they lead to: each unit adds its bytes; after it the previous frame's bytes drain
// in one step of at most 2048 bytes; when a frame's units are used up, what is still to drain
// of the frame before leaves at once and the finished frame becomes the one that drains next.
class CPBRAccessUnits {
  public:
    int nAPAKCount = 0;         // units of the current frame
    int nAPAKIndex = 0;         // next unit to hand out
    CKTLintA naAPAKSizes{0, 1}; // sizes of the current frame's units, bytes
    int nAPAKBufOccupancy = 0;  // modelled decoder-buffer occupancy, bytes
    int nAPAKDrain = 0;         // bytes of the previous frame still to drain

    void Reset();
    // True while units of the current frame remain.
    bool HasUnit() const { return nAPAKIndex < nAPAKCount; }
    // Ends the current frame (its units become the next to drain) and splits the next one.
    void StartFrame(unsigned nCore, unsigned nExt);
    // Hands out the next unit of the current frame: nFirst 0 for the frame's first unit and -1
    // for the others, its size, its offset in the frame (core bytes then extension bytes) and
    // the occupancy after it. False when the frame has no unit left.
    bool NextUnit(int& nFirst, unsigned& nBytes, unsigned& nOffset, int& nOccupancy);
};
