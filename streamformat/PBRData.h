// Per-frame peak-bit-rate records and their array.
//
// A variable-rate stream sends a different number of bits in every frame. One CPBRData record
// holds what the transmit scheduler needs of a frame (its variable-rate and constant-rate bits,
// its duration) and what a schedule produced for it (bits sent in its period, backlog, transmit
// start and end periods). CPBRDataA keeps the records in increasing frame order.
//
// Bit totals that can grow with the length of a stream (the scheduling backlog) are 64-bit.
#pragma once

#include <cstdint>
#include <type_traits>

class CPBRBuffer;

class CPBRData {
  public:
    int32_t nFrame;            // frame number, from 0
    int32_t nVBRBits;          // variable-rate bits of the frame
    int32_t nXmitBits;         // bits sent during this frame's period by the current schedule
    int64_t nBufferBits;       // bits still to be sent before this frame's period
    int32_t nXmitStartFrm;     // period in which the frame's first bit is sent
    int32_t nXmitEndFrm;       // period in which its last bit is sent
    int32_t nCBRBits;          // constant-rate bits travelling outside the schedule
    double rFrameDuration;     // seconds per frame
    int32_t nNavXmitEnd;       // navigation point: transmit end, -1 when unset
    int32_t nNavLastXmitFrame; // navigation point: last transmitted frame, -1 when unset
    uint32_t nNavVBRLeftOver;  // navigation point: bits left over in that frame
    int64_t nSubStrmPos;       // byte position of the frame's substream in the stream
    uint32_t nXLLOffset;       // offset of the lossless data inside the frame

    CPBRData() { empty(); }
    CPBRData(int32_t vbrBits, double frameDuration);

    void empty();

    int64_t GetBitsEncoded(bool withCBR) const { return (int64_t)nVBRBits + (withCBR ? nCBRBits : 0); }
    int64_t GetBitsXmit(bool withCBR) const { return (int64_t)nXmitBits + (withCBR ? nCBRBits : 0); }

    void SetSubStrmPos(const long long& pos) { nSubStrmPos = pos; }
    void GetSubStrmPos(long long& pos) const { pos = nSubStrmPos; }

    // Bits one frame period of this record carries at the given rate: the bits of the period less
    // the reserved and the constant-rate bits, rounded down to a multiple of 32.
    int64_t Slot(int32_t rate, double duration, int32_t reserved) const;

    // One step of the as-late-as-possible schedule: sends as much of vbrBits plus the backlog as
    // the slot allows, keeps the rest as the new backlog. Returns the bits sent.
    int64_t ScheduleALAP(int32_t rate, int64_t& backlog, int32_t vbrBits, int32_t reserved);
    // One step of the as-soon-as-possible schedule.
    int64_t ScheduleASAP(int32_t rate, int32_t reserved, int64_t& backlog);
};

// Records are copied as plain memory and reserved storage is zero-filled memory that is only
// assigned when a record is appended, so that reserving a million records costs nothing.
static_assert(std::is_trivially_copyable_v<CPBRData>);

class CPBRDataA {
  public:
    CPBRData* pRecords;
    int32_t nNumRecords;
    int32_t nMaxRecords;
    CPBRBuffer* pOwner;
    int32_t nLastFoundIndex;
    int32_t nLastFoundFrame;

    explicit CPBRDataA(int n = 0);
    CPBRDataA(const CPBRDataA& other);
    CPBRDataA& operator=(const CPBRDataA& other);
    ~CPBRDataA();

    CPBRDataA& operator+=(const CPBRData& rec);
    CPBRDataA& operator+=(const CPBRDataA& other);
    CPBRDataA operator+(const CPBRData& rec) const;
    CPBRDataA operator+(const CPBRDataA& other) const;

    CPBRData& operator[](int i) { return pRecords[i]; }
    const CPBRData& operator[](int i) const { return pRecords[i]; }

    void realloc(int n);
    bool remove(int first, int last = -1);
    void ClearData();
    void ResetExtraLatencyFrames(int last);
    // Frees the storage (count and capacity 0).
    void FreeData();

    bool index(int frame, int& first, int& last, int hint) const;

    void GetFrameTransmitSchedule(int frame, int& start, int& end);
    void UpdateFrameTransmitSchedule();
    void UpdateStartFrameTransmitSchedule();
    void UpdateEndFrameTransmitSchedule();

    int GetPeakBitRateWithOutBuffer(int frame, int mode, int spare, double frameDuration, int32_t reserved,
                                    bool multi);
    int GetPeakBitRateWithBuffer(int frame, int mode, int spare, double frameDuration, int32_t reserved,
                                 bool multi);
    int GetPeakDecBufferSize(int frame, bool multi);

    void WriteDebugSchedule();
    void WriteDebugInputData();

    // Index of the first record of the frame (the search cache is used and updated), -1 when none.
    int FindRecord(int frame);

  private:
    bool FindRun(int frame, int& first, int& last);
    int PerFrameRate(int frame, int mode, double frameDuration, int32_t reserved, bool multi, bool xmit);
    void XmitRange(int& b, int& n, bool& unsmoothedEdges) const;
    // Runs pass(b, n) over the frames b..n-1 of the transmit range that the schedule smooths (when
    // there are any), then set(record, i) on every frame sent in its own period.
    template <typename Pass, typename Set> void TransmitPeriodPass(Pass pass, Set set);
    void CopyFrom(const CPBRDataA& other);
};
