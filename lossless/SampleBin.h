// Named sample storage of one channel.
//
// A bin's buffer holds three consecutive regions: history (n_h samples), load delay (n_l) and
// the block region (n_f, one block of input). New input is written into the block region
// through the input window; after each block MaintainHistory moves the last n_h + n_l samples
// to the front, so the first n_f samples of the buffer are the input delayed by n_h + n_l:
// the window that is coded. The bin owns its buffer (aligned allocator); the window only
// points into it. Sizing happens at set-up; a bin without a buffer refuses MaintainHistory
// with the text exception "CSampleBin buffer not allocated".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "lossless/LLReport.h"
#include "streamformat/AlignedMem.h"
#include "streamformat/Buffer.h"

template <typename T> class CSampleBin {
  public:
    CSampleBin(std::string label, std::string chCfg)
        : m_sLabel(std::move(label)), m_sChCfg(std::move(chCfg)) {
        m_Buffer.m_nuElementSize = sizeof(T);
        m_Window.m_nuElementSize = sizeof(T);
    }
    ~CSampleBin() {
        m_Window.m_pData = nullptr; // points into m_Buffer
        m_Buffer.Free();
    }
    CSampleBin(const CSampleBin&) = delete;
    CSampleBin& operator=(const CSampleBin&) = delete;

    const std::string& GetName() const { return m_sLabel; }
    const std::string& GetSpeaker() const { return m_sChCfg; }
    uint32_t GetChMask() const { return m_nChMask; }
    void SetChMask(uint32_t mask) { m_nChMask = mask; }

    uint32_t GetFrame() const { return m_Buffer.m_nuNumElements; } // n_f
    int GetHistory() const { return m_nHistory; }                  // n_h
    int GetLoadDelay() const { return m_nLoadDelay; }              // n_l
    uint32_t GetTotal() const { return m_Buffer.m_nuNumElements + uint32_t(m_nHistory + m_nLoadDelay); }

    // Reallocation: the buffer is freed and n_h + n_l + n_f zeroed samples allocated.
    void Resize(uint32_t frame, int history, int loadDelay) {
        m_Window.m_pData = nullptr;
        m_Buffer.Free();
        m_Buffer.m_nuNumElements = frame;
        m_nHistory = history;
        m_nLoadDelay = loadDelay;
        const uint32_t total = GetTotal();
        m_Buffer.m_nuByteLength = total * uint32_t(sizeof(T));
        m_Buffer.m_pData = static_cast<T*>(AssignMemChar(m_Buffer.m_nuByteLength));
        m_pStart = m_Buffer.m_pData;
        m_pHistoryEnd = m_pStart + m_nHistory;
        m_pFrame = m_pHistoryEnd + m_nLoadDelay;
        m_Window.m_pData = m_pFrame;
    }
    void SetFrame(uint32_t frame) { Resize(frame, m_nHistory, m_nLoadDelay); }
    void SetHistory(int history) { Resize(GetFrame(), history, m_nLoadDelay); }
    void SetLoadDelay(int loadDelay) { Resize(GetFrame(), m_nHistory, loadDelay); }

    // The last n_h + n_l samples move to the start; the block region is cleared.
    void MaintainHistory() {
        if (m_pStart == nullptr) llreport::Fail("CSampleBin buffer not allocated");
        const uint32_t keep = uint32_t(m_nHistory + m_nLoadDelay);
        const uint32_t frame = GetFrame();
        std::memmove(m_pStart, m_pStart + frame, keep * sizeof(T));
        std::memset(m_pFrame, 0, frame * sizeof(T));
    }

    std::string m_sLabel;       // the channel's tag, or "Not Specified" for work bins
    CBuffer<T> m_Buffer;        // element count n_f; data = the whole allocated buffer
    int m_nLoadDelay = 0;       // n_l, samples of the load-delay region
    int m_nHistory = 0;         // n_h, samples of the history region
    uint32_t m_nChMask = 0;     // the channel's mask bit (set by the channel-set check)
    uint32_t m_nBlock = 0;      // index of the current frame within the block
    std::string m_sChCfg;       // channel-configuration name (KTL_CHCFG_...), or "Not Specified"
    T* m_pHistoryEnd = nullptr; // buffer + n_h
    T* m_pStart = nullptr;      // buffer start
    T* m_pFrame = nullptr;      // buffer + n_h + n_l, where new input goes
    CBuffer<T> m_Window;        // input window: one frame of the block region (not owned)
};
