// Peak-bit-rate analyser: transmit scheduling of a variable-rate stream through a decoder buffer
// read at a constant channel rate, and the rate, buffer and latency figures built on it.
//
// Users fill it with one CPBRData record per frame, then schedule it at a rate
// (ScheduleBuffer / ExecuteTransmit) or search for the rate that a buffer size needs
// (GetMaxPBRWithFixedBuffer). The object starts no thread and takes no lock.
#pragma once

#include <cstdint>
#include <cstdio>

#include "streamformat/PBRData.h"

// State bits of CPBRBuffer::nState.
enum : unsigned {
    PBR_STATE_SCHEDULED = 1,     // a transmit schedule exists
    PBR_STATE_PERIODS_VALID = 2, // the transmit periods of the records match the schedule
    PBR_STATE_OWN_BUFSIZE = 4,   // kept for the tool server (the stream carries its own buffer size)
    PBR_STATE_UNSMOOTHED = 8,    // the two first and two last frames go in their own periods
    PBR_STATE_REGION = 16,       // only frames nRegionFirst..nRegionLast are analysed
    PBR_STATE_NAV_STORED = 32    // the walk over the schedule is stored in the records
};

class CPBRBuffer {
  public:
    CPBRDataA records;          // its pOwner is this analyser
    int32_t nLastFrame;         // last frame of the stream proper (later records are latency frames)
    int32_t nXmitRate;          // channel rate of the current schedule, bit/s
    int64_t nASAPBacklog;       // running backlog of the as-soon-as-possible pass
    int64_t nALAPBacklog;       // running backlog of the as-late-as-possible pass
    int64_t nPeakBufferBits;    // largest decoder-buffer fill of the current schedule
    double rFrameDuration;      // seconds per frame of the stream
    bool bMultiRecFrames;       // several records may share one frame number
    int32_t nFixedBitsPerFrame; // constant bits per frame reserved beside the schedule
    unsigned nState;            // PBR_STATE_* bits
    int32_t nStartFrame;        // first frame of the stream proper
    int32_t nRegionFirst;       // region analysed while PBR_STATE_REGION is set
    int32_t nRegionLast;
    int32_t nMaxSchedDelay; // largest transmit-to-decode delay of the last checked schedule
    FILE* pDebugFile;       // trace of the schedules, null for none

    CPBRBuffer();
    CPBRBuffer(const CPBRBuffer& other);
    CPBRBuffer& operator=(const CPBRBuffer& other);
    ~CPBRBuffer() = default;

    bool Init();
    void AddPBRData(const CPBRData& rec) { records += rec; }
    void ClearData();
    void empty();

    void SetBufferState(unsigned bit, bool on);
    bool GetBufferState(unsigned bit) const;
    void ResetBufferSchedState();

    // Schedules.
    bool ScheduleALAP(bool withReserved);
    void ScheduleASAP(bool withReserved);
    bool ScheduleBuffer(int rate, bool withReserved, bool checkDelay);
    bool UpdateFrameTransmitSchedule();

    // Frames and transmit periods.
    int GetNumFrames(bool all);
    int GetDecodeSchedule(int frame);
    void GetTransmitSchedule(int frame, int& start, int& end);
    bool GetFrmsXmittedDuringFrmIndex(int period, int& first, int& last, int hint);
    int GetScheduleXmitDecodeLatency(int frame);
    int GetMaxSchedFrmDelay();

    // Rates and buffer sizes.
    uint64_t GetTotalLLEncodedBits(bool withReserved);
    int GetAvgPBR(bool withReserved, bool kbps);
    int GetPeakBitRate(int frame, bool withBuffer, bool withReserved, int mode, int spare);
    int GetPeakBitRate(int first, int last, bool withBuffer, bool withReserved, int mode, int spare);
    int GetPBR(bool withBuffer, bool withReserved, int mode, bool kbps);
    int GetPeakDecBufSize(int first, int last);
    bool ExecuteTransmit(int kbps, bool withReserved, int& bufferKB, uint32_t& latencyMs);

    // Rate and buffer searches (kbps, kB).
    int GetMinXmitWithZeroLatency(int mode, int loKbps, int hiKbps, bool withReserved);
    int SearchForMinXmitWithZeroLatency(int mode, int loKbps, int hiKbps, bool withReserved);
    int SearchForMaxXmitWithFixedBuffer(int mode, int loKbps, int hiKbps, int maxBufferKB, bool withReserved);
    int GetMaxPBRWithFixedBuffer(int mode, int maxBufferKB, bool withReserved);
    int GetMaxPBRWithZeroLatency(int mode, int maxBufferKB, bool withReserved);
    int SearchForMaxBufWithZeroLatency(int mode, int loKB, int hiKB, bool withReserved);

    // Record accessors.
    int64_t GetBitsXmit(int frame, bool withCBR);
    int64_t GetBitsEncoded(int frame, bool withCBR);
    int32_t GetSubStrmCBRBitsEncoded(int frame);
    bool GetSubStrmPos(int frame, long long& pos);
    bool GetXLLOffset(int frame, unsigned& offset);

    void SetNavXmitEnd(int frame, int value);
    int GetNavXmitEnd(int frame);
    void SetNavLastXmitFrame(int frame, int value);
    int GetNavLastXmitFrame(int frame);
    void SetNavVBRLeftOverLastXmitFrm(int frame, unsigned value);
    unsigned GetNavVBRLeftOverLastXmitFrm(int frame);

    // The frame range b..n-1 over which transmit periods are computed and queried.
    void XmitRange(int& b, int& n) const;

  private:
    void EstablishLastFrame();
    // True when a schedule exists, after bringing the records' transmit periods up to date.
    bool PeriodsOfSchedule();
    void SendInOwnPeriod(int i);
    bool FitsOwnSlot(int i, int32_t reserved) const;
    bool RegionStartsAtNonZero() const;
    int AnalysedFrameCount();
    uint64_t SumEncodedBits(int& analysedRecords);
    double StreamFrameDuration() const;
};
