// The process's frame workers: one pool of threads, as many as the machine has cores, shared by
// every encode that runs in the process (the encode server runs several side by side), so that
// together they never start more workers than there are cores.
//
// A task is a plain function run once on some worker; tasks start in the order they were handed
// in. The pool does not own what a task refers to: whoever submits a task waits for it before
// that memory goes (CFrameTasks does this for an encode). A task must not throw.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CFramePool {
  public:
    // The pool of this process, started on first use.
    static CFramePool& Instance();
    ~CFramePool();
    CFramePool(const CFramePool&) = delete;
    CFramePool& operator=(const CFramePool&) = delete;

    void Submit(std::function<void()> task);
    unsigned Workers() const { return unsigned(m_Threads.size()); }

    // Cores of the machine (at least 1).
    static unsigned Cores();
    // Frames one encode codes side by side: the environment's KTLENC_THREADS when it is a
    // number from 1 up, else the cores; never more than the cores.
    static unsigned EncodeThreads();

  private:
    explicit CFramePool(unsigned workers);
    void Run();
    // Under m_Lock: whether a sleeping worker is to be woken for the queued tasks, counted as
    // on its way. One wake is under way at a time: a woken worker takes a task and wakes the
    // next, so that handing in several tasks costs the submitter one wake-up, not one each.
    bool WakeOneLocked();

    std::mutex m_Lock;
    std::condition_variable m_Wake;
    std::deque<std::function<void()>> m_Queue;
    bool m_bStop = false;
    unsigned m_nIdle = 0;   // workers waiting for a task
    unsigned m_nWaking = 0; // of them, woken and not yet running (at most one)
    std::vector<std::thread> m_Threads;
};

// The tasks one encode has handed to the pool: each has a slot number, and Wait(slot) returns
// once that slot's task has run. At most `running` of them are on the pool's workers at a
// time; the others wait here, in the order they were started, for one of those to end. WaitAll
// is for unwinding: it returns when nothing of this encode runs or waits any more.
class CFrameTasks {
  public:
    CFrameTasks(size_t slots, size_t running) : m_Busy(slots, false), m_nLimit(running < 1 ? 1 : running) {}
    ~CFrameTasks() { WaitAll(); }
    CFrameTasks(const CFrameTasks&) = delete;
    CFrameTasks& operator=(const CFrameTasks&) = delete;

    void Start(size_t slot, std::function<void()> task);
    void Wait(size_t slot);
    void WaitAll();

  private:
    // Hands a task to the pool; on its end the slot is freed and the next waiting task goes.
    void Submit(size_t slot, std::function<void()> task);

    std::mutex m_Lock;
    std::condition_variable m_Done;
    std::vector<bool> m_Busy;
    size_t m_nLimit;
    size_t m_nRunning = 0;
    std::deque<std::pair<size_t, std::function<void()>>> m_Waiting;
};
