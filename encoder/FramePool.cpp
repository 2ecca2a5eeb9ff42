// The process's frame workers and the task slots of one encode.
#include "encoder/internal/FramePool.h"

#include <algorithm>
#include <cstdlib>

CFramePool& CFramePool::Instance() {
    static CFramePool pool(Cores());
    return pool;
}

CFramePool::CFramePool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i)
        m_Threads.emplace_back([this] { Run(); });
}

CFramePool::~CFramePool() {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_bStop = true;
    }
    m_Wake.notify_all();
    for (std::thread& t : m_Threads)
        t.join();
}

unsigned CFramePool::Cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned CFramePool::EncodeThreads() {
    const unsigned cores = Cores();
    const char* text = std::getenv("KTLENC_THREADS");
    if (text == nullptr || *text == '\0') return cores;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (*end != '\0' || n == 0) return cores;
    return unsigned(std::min<unsigned long>(n, cores));
}

bool CFramePool::WakeOneLocked() {
    if (m_Queue.empty() || m_nIdle == 0 || m_nWaking != 0) return false;
    ++m_nWaking;
    return true;
}

void CFramePool::Submit(std::function<void()> task) {
    bool wake;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Queue.push_back(std::move(task));
        wake = WakeOneLocked();
    }
    if (wake) m_Wake.notify_one();
}

void CFramePool::Run() {
    for (;;) {
        std::function<void()> task;
        bool wake;
        {
            std::unique_lock<std::mutex> hold(m_Lock);
            while (!m_bStop && m_Queue.empty()) {
                ++m_nIdle;
                m_Wake.wait(hold);
                --m_nIdle;
                if (m_nWaking != 0) --m_nWaking;
            }
            if (m_Queue.empty()) return;
            task = std::move(m_Queue.front());
            m_Queue.pop_front();
            // Tasks handed in together wake the workers one after the other: the submitter
            // wakes one, each worker woken wakes the next while tasks wait.
            wake = WakeOneLocked();
        }
        if (wake) m_Wake.notify_one();
        task();
    }
}

void CFrameTasks::Start(size_t slot, std::function<void()> task) {
    Wait(slot);
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Busy[slot] = true;
        if (m_nRunning == m_nLimit) {
            m_Waiting.emplace_back(slot, std::move(task));
            return;
        }
        ++m_nRunning;
    }
    Submit(slot, std::move(task));
}

void CFrameTasks::Submit(size_t slot, std::function<void()> task) {
    CFramePool::Instance().Submit([this, slot, task = std::move(task)] {
        task();
        std::pair<size_t, std::function<void()>> next;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Busy[slot] = false;
            if (!m_Waiting.empty()) {
                next = std::move(m_Waiting.front());
                m_Waiting.pop_front();
            } else {
                --m_nRunning;
            }
            // Notified under the lock: a waiter may destroy this object as soon as it sees every
            // slot free, which cannot happen while a waiting task is still to be handed on.
            m_Done.notify_all();
        }
        if (next.second) Submit(next.first, std::move(next.second));
    });
}

void CFrameTasks::Wait(size_t slot) {
    std::unique_lock<std::mutex> hold(m_Lock);
    m_Done.wait(hold, [&] { return !m_Busy[slot]; });
}

void CFrameTasks::WaitAll() {
    std::unique_lock<std::mutex> hold(m_Lock);
    m_Done.wait(hold, [&] { return std::none_of(m_Busy.begin(), m_Busy.end(), [](bool b) { return b; }); });
}
