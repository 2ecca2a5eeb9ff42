// Client sessions of the job server: framed commands in, events and replies out.
#pragma once

#include "jobserver/FrameReader.h"
#include "jobserver/Job.h"
#include "jobserver/KTLSvc.h"
#include "jobserver/Socket.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

// One accepted connection with its receive thread. Sessions are numbered in order of
// connection; the second one is the event session. The first session whose receive loop ends
// (X, a receive error, the peer closing, a broken frame, a failed send) stops the server.
class SessionCtrlBlk {
  public:
    static constexpr int BUF_HDR_SIZE = FrameReader::BUF_HDR_SIZE;
    static constexpr int RECV_BUF_SIZE = 3584;
    static constexpr int SEND_BUF_SIZE = 1024;
    // A client that does not take a frame within this time has stalled: its session ends.
    static constexpr int SEND_TIMEOUT_S = 5;
    // Kernel send buffer of a session: events are small, so a client that lags this far
    // behind has stopped reading.
    static constexpr int SEND_BUFFER_BYTES = 65536;

    // Takes the next id, wraps the descriptor and starts the receive thread. On failure the
    // descriptor is closed and a long is thrown.
    explicit SessionCtrlBlk(int sd);
    // Ends the receive loop, joins the receive thread, then closes the connection.
    ~SessionCtrlBlk();
    SessionCtrlBlk(const SessionCtrlBlk&) = delete;
    SessionCtrlBlk& operator=(const SessionCtrlBlk&) = delete;

    static void* threadRecv(void* arg);
    // Executes one frame; -1 ends the session.
    int processFrame(char* payload, int length);
    // Sends one frame with this payload under the send mutex; a payload longer than the send
    // buffer allows is cut. 0, or -1 when the frame could not be sent whole (the session ends).
    int sendFrame(const char* payload, int length);

    // Sends a session event (types 21 to 28) on the event session; a finished job (27) is
    // destroyed afterwards whether or not it could be reported.
    static int evntHandler(JobEvnt* evnt);
    // Reply sender of request services (type 29 only), on the asking session.
    static int scbCallback(uint64_t sessionId, int type, int letter, const char* text, int length);
    // Finds a live session: 0, or 21 when no session has the id.
    static int scbGet(uint64_t sessionId, SessionCtrlBlk*& scb);
    // Appends a new session to the list.
    static void scbAdd(SessionCtrlBlk* scb);
    // At shutdown: ends every receive loop and joins its thread, so that no command reaches
    // the queue any more. The sessions stay in the list.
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
    void sendEvent(const char* text);

    uint64_t id;
    Socket* socket;
    KTLSvc* service;
    std::atomic<int> runFlag;
    std::atomic<int> sendFailed;
    pthread_t thRecv;
    bool recvJoined;
    pthread_mutex_t sendMutex;
    pthread_mutexattr_t sendMutexAttr;
    char recvBuf[RECV_BUF_SIZE];
    char sendBuf[SEND_BUF_SIZE];
    FrameReader reader;

    static std::vector<SessionCtrlBlk*> vec;
    static pthread_mutex_t vecMutex;
    static std::atomic<uint64_t> idIdx;
};

// Event callback of the job queue: turns queue events 8 and 9 into the sessions' J and X.
int queueIfCallback(JobEvnt* evnt);
