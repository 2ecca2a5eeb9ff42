// Client sessions of the job server: framed commands in, events and replies out.
#pragma once

#include "jobserver/internal/FrameReader.h"
#include "jobserver/internal/Job.h"
#include "jobserver/internal/KTLSvc.h"
#include "serverlib/Socket.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// One accepted connection with its receive thread and its send thread. Sessions are numbered
// in order of connection; the second one is the event session. The first session whose receive
// loop ends (X, a receive error, the peer closing, a broken frame) stops the server.
//
// Frames (events and replies) are queued on the session and written by its send thread, so a
// client that stops reading never holds up the thread that reports to it (job threads report
// under the queue mutex). A client that falls more than SEND_QUEUE_LIMIT bytes behind has
// stalled: it gets no further frames (said once on the server's output), and its session, the
// jobs and the server go on. Frames are queued whole or not at all, so what reaches the client
// is always a sequence of whole frames.
class SessionCtrlBlk {
  public:
    static constexpr int BUF_HDR_SIZE = FrameReader::BUF_HDR_SIZE;
    static constexpr int RECV_BUF_SIZE = 3584;
    static constexpr int SEND_BUF_SIZE = 1024;
    // Kernel send buffer of a session: events are small, so a client that lags this far
    // behind is not reading.
    static constexpr int SEND_BUFFER_BYTES = 65536;
    // Bytes of frames that may wait for a client beyond the kernel's buffers.
    static constexpr size_t SEND_QUEUE_LIMIT = 65536;
    // At shutdown, how long frames still queued may take to reach their client: ms.
    static constexpr int SEND_DRAIN_MS = 1000;

    // Takes the next id, wraps the descriptor and starts the send thread; the receive thread
    // waits for start(), so that the session can be listed before any frame of its client is
    // read. On failure the descriptor is closed and a long is thrown.
    explicit SessionCtrlBlk(int sd);
    // Ends the receive loop and the sending, joins both threads, then closes the connection.
    ~SessionCtrlBlk();
    SessionCtrlBlk(const SessionCtrlBlk&) = delete;
    SessionCtrlBlk& operator=(const SessionCtrlBlk&) = delete;

    // Starts the receive thread: 0, or the thread-creation result.
    int start();

    static void* threadRecv(void* arg);
    // Executes one frame; -1 ends the session.
    int processFrame(char* payload, int length);
    // Queues one frame with this payload for the send thread, under the send mutex; a payload
    // longer than the send buffer allows is cut. 0, or -1 when the frame is dropped (the client
    // has stalled, a send has failed or the session is stopping).
    int sendFrame(const char* payload, int length);

    // Sends a session event (types 21 to 28) on the event session; a finished job (27) is
    // destroyed afterwards whether or not it could be reported.
    static int evntHandler(JobEvnt* evnt);
    // Queues the encode command of one input set of a folder run under the run's id: 1 for no
    // run, else the first failure of making or queueing the job.
    static long enqueueCmd(void* run, std::string command);
    // Reply sender of request services (type 29 only), on the asking session.
    static int scbCallback(uint64_t sessionId, int type, int letter, const char* text, int length);
    // Finds a live session: 0, or 21 when no session has the id.
    static int scbGet(uint64_t sessionId, SessionCtrlBlk*& scb);
    // Appends a new session to the list.
    static void scbAdd(SessionCtrlBlk* scb);
    // Takes a session out of the list (one whose receive thread could not be started).
    static void scbRemove(SessionCtrlBlk* scb);
    // At shutdown: stops the events, lets queued frames reach their clients (at most
    // SEND_DRAIN_MS for a client that does not read), then ends every receive loop and send
    // thread, so that no command reaches the queue any more. The sessions stay in the list.
    static void scbStopAll();
    // At shutdown: ends every receive loop, then releases the sessions first to last.
    static int scbFreeAll();
    // Number of sessions in the list.
    static size_t scbCount();

    uint64_t getId() const { return id; }
    pthread_t getThreadId() const { return thRecv; }

    static std::atomic<int> fExit;

  private:
    void endSession();
    void joinRecv();
    // Lets the send thread write what is queued, waiting at most drainMs for it, then ends it.
    void stopSending(int drainMs);
    void joinSend();
    void sendEvent(const char* text);
    static void* threadSend(void* arg);
    // Sends a frame on the session with this id, under the list lock. 0, or -1 when dropped
    // or when no session has the id.
    static int sendOn(uint64_t sessionId, const char* payload, int length);

    uint64_t id;
    Socket* socket;
    KTLSvc* service;
    std::atomic<int> runFlag;
    pthread_t thRecv;
    bool recvJoined;
    pthread_t thSend;
    bool sendJoined;
    // The send mutex guards the send buffer and everything below it up to the buffers.
    pthread_mutex_t sendMutex;
    pthread_mutexattr_t sendMutexAttr;
    pthread_cond_t sendCond; // signalled when frames are queued or the send thread is done
    std::string sendQueue;   // whole frames waiting for the send thread
    size_t sendInFlight;     // bytes the send thread is writing now
    bool sendStop;           // no more frames are queued; the send thread ends once idle
    bool sendDone;           // the send thread has ended
    bool sendFailed;         // a send failed: the connection cannot carry more frames
    bool stalled;            // the client fell too far behind: its frames are dropped
    char recvBuf[RECV_BUF_SIZE];
    char sendBuf[SEND_BUF_SIZE];
    FrameReader reader;

    static std::vector<SessionCtrlBlk*> vec;
    static pthread_mutex_t vecMutex;
    static std::atomic<uint64_t> idIdx;
};

// Event callback of the job queue: turns queue events 8 and 9 into the sessions' J and X.
int queueIfCallback(JobEvnt* evnt);
