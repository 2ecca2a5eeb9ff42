/*
 * Runs the client sessions. A receive thread cuts a session's input into frames and carries out
 * their commands, while a send thread empties that session's queue of outgoing frames, so a slow
 * client holds up nobody else. The sessions stand in one static list: replies find theirs by id,
 * and events go to the second entry. vecMutex guards the list and sendMutex a session's queue;
 * where both are held, vecMutex is taken first. The end of a receive loop stops the server, and
 * scbFreeAll() then stops the threads before it deletes the sessions.
 */
#include "jobserver/internal/SessionCtrlBlk.h"
#include "jobserver/internal/DirBasedEnq.h"
#include "jobserver/internal/EncServer.h"
#include "jobserver/internal/ErrorMsg.h"
#include "jobserver/internal/JobQueue.h"
#include "jobserver/JobReport.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

// The order of entries matters: evntHandler() sends events to index 1.
std::vector<SessionCtrlBlk*> SessionCtrlBlk::vec;
pthread_mutex_t SessionCtrlBlk::vecMutex = PTHREAD_MUTEX_INITIALIZER;
// Ids start at 1, so 0 never names a session; an unbound KTLSvc holds 0.
std::atomic<uint64_t> SessionCtrlBlk::idIdx{1};
std::atomic<int> SessionCtrlBlk::fExit{0};

namespace {

// A decimal number as atoi reads it (leading blanks, a sign, digits), limited to 32 bits.
int32_t readInt(const char* s) {
    // Text that is not a number gives 0, and 99999999999 gives 2147483647.
    long long v = strtoll(s, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// Job id field of a command: a signed 32-bit decimal widened to the 64-bit id.
uint64_t readId(const char* s) {
    // Negative numbers are sign-extended, so "-1" becomes 18446744073709551615. Text without
    // digits becomes 0, which the commands take as no job.
    return uint64_t(int64_t(readInt(s)));
}

// Returns the letter that starts an event's text for the client. A result of 0 marks a type that
// is not sent to clients.
char eventLetter(int type) {
    switch (type) {
    case SEVNT_FOLDER:
        return 'F';
    case SEVNT_START:
        return 'J';
    case SEVNT_UP:
        return 'u';
    case SEVNT_DOWN:
        return 'd';
    case SEVNT_REMOVE:
        return 'r';
    case SEVNT_PROGRESS:
        return 'D';
    case SEVNT_FINISH:
        return 'X';
    case SEVNT_PBR:
        return 'P';
    default:
        return 0;
    }
}

// The text of a finished job's 'X' event after its id and error number.
std::string completionText(Job* job) {
    return job->getError() == 17 ? getErrorMsg(17) : job->getCompletionMsg();
}

} // namespace

// Takes over the descriptor. The destructor does not run for a constructor that throws, so each
// failure path undoes by hand what was set up before it.
SessionCtrlBlk::SessionCtrlBlk(int sd)
    : id(idIdx.fetch_add(1)), socket(nullptr), service(nullptr), runFlag(1), thRecv(), recvJoined(true),
      thSend(), sendJoined(true), sendInFlight(0), sendStop(false), sendDone(false), sendFailed(false),
      stalled(false) {
    int rc = pthread_mutexattr_init(&sendMutexAttr);
    if (rc != 0) {
        errno = rc;
        JobReport().SayErrno("pthread_mutexattr_init");
        ::close(sd);
        JobFail(rc);
    }
    rc = pthread_mutex_init(&sendMutex, &sendMutexAttr);
    if (rc != 0) {
        errno = rc;
        JobReport().SayErrno("pthread_mutex_init");
        pthread_mutexattr_destroy(&sendMutexAttr);
        ::close(sd);
        JobFail(rc);
    }
    // The drain at shutdown waits on a clock that no time setting moves.
    pthread_condattr_t condAttr;
    rc = pthread_condattr_init(&condAttr);
    if (rc == 0) {
        pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
        rc = pthread_cond_init(&sendCond, &condAttr);
        pthread_condattr_destroy(&condAttr);
    }
    if (rc != 0) {
        errno = rc;
        JobReport().SayErrno("pthread_cond_init");
        pthread_mutex_destroy(&sendMutex);
        pthread_mutexattr_destroy(&sendMutexAttr);
        ::close(sd);
        JobFail(rc);
    }
    try {
        // Once the Socket exists, cleanup deletes it instead of closing sd directly.
        socket = new Socket(sd);
    } catch (const std::bad_alloc& e) {
        // Reported and closed here: the caller must not close the descriptor a second time.
        JobReport().Say("Error: session control block allocation %s\n", e.what());
        ::close(sd);
        pthread_cond_destroy(&sendCond);
        pthread_mutex_destroy(&sendMutex);
        pthread_mutexattr_destroy(&sendMutexAttr);
        JobFail(ENOMEM);
    }
    int sndbuf = SEND_BUFFER_BYTES;
    if (setsockopt(sd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) socket->setError();
    // Started last, because the thread uses the mutex, the condition and the socket at once.
    // Frames can therefore be queued before start() lets commands come in.
    rc = pthread_create(&thSend, nullptr, threadSend, this);
    if (rc != 0) {
        delete socket;
        pthread_cond_destroy(&sendCond);
        pthread_mutex_destroy(&sendMutex);
        pthread_mutexattr_destroy(&sendMutexAttr);
        throw long(rc);
    }
    sendJoined = false;
}

int SessionCtrlBlk::start() {
    int rc = pthread_create(&thRecv, nullptr, threadRecv, this);
    if (rc == 0) recvJoined = false;
    return rc;
}

// The order matters: the receive thread ends first because its commands can still queue frames,
// then the send thread, and only then are the socket and the locks they use destroyed. A drain
// time of 0 means not waiting for queued frames.
SessionCtrlBlk::~SessionCtrlBlk() {
    joinRecv();
    stopSending(0);
    joinSend();
    delete socket;
    pthread_cond_destroy(&sendCond);
    pthread_mutex_destroy(&sendMutex);
    pthread_mutexattr_destroy(&sendMutexAttr);
}

// Shuts the connection down so that a thread blocked in a receive or send comes back. The Socket
// object stays until both threads have ended.
void SessionCtrlBlk::endSession() {
    runFlag = 0;
    socket->_shutdown();
}

void SessionCtrlBlk::joinRecv() {
    if (recvJoined) return;
    endSession();
    // A thread cannot join itself, so the join is left out when the session's own receive thread
    // gets here.
    if (!pthread_equal(thRecv, pthread_self())) pthread_join(thRecv, nullptr);
    recvJoined = true;
}

// Refuses new frames from now on and waits up to drainMs for the send thread to empty the queue.
// It does not join the thread; joinSend() does that.
void SessionCtrlBlk::stopSending(int drainMs) {
    pthread_mutex_lock(&sendMutex);
    sendStop = true;
    // One condition serves both the send thread waiting for frames and callers waiting for
    // sendDone, so everyone is woken to test their own state.
    pthread_cond_broadcast(&sendCond);
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += drainMs / 1000;
    until.tv_nsec += long(drainMs % 1000) * 1000000L;
    // Carries whole seconds over: 1500 ms added to 0.7 s of nanoseconds makes 1.2 s more, not an
    // invalid count. The timed wait refuses 1000000000 or more with EINVAL, which the loop below
    // does not take as its end.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (!sendDone && drainMs > 0)
        if (pthread_cond_timedwait(&sendCond, &sendMutex, &until) == ETIMEDOUT) break;
    pthread_mutex_unlock(&sendMutex);
}

void SessionCtrlBlk::joinSend() {
    if (sendJoined) return;
    // A send blocked on a client that does not read is woken by the shutdown.
    endSession();
    pthread_join(thSend, nullptr);
    sendJoined = true;
}

void* SessionCtrlBlk::threadSend(void* arg) {
    SessionCtrlBlk* self = static_cast<SessionCtrlBlk*>(arg);
    pthread_mutex_lock(&self->sendMutex);
    for (;;) {
        while (self->sendQueue.empty() && !self->sendStop)
            pthread_cond_wait(&self->sendCond, &self->sendMutex);
        // An empty queue here means that a stop was asked for and everything queued before it has
        // been sent.
        if (self->sendQueue.empty()) break;
        std::string frames;
        // Takes all waiting frames at once, so the lock is free during the send and new frames
        // collect in an empty queue.
        frames.swap(self->sendQueue);
        // Bytes being sent are no longer in the queue but still count towards the limit in
        // sendFrame().
        self->sendInFlight = frames.size();
        pthread_mutex_unlock(&self->sendMutex);
        // Blocks while the client does not read; nobody waits for it meanwhile.
        int rc = self->socket->_sendAll(frames.data(), int(frames.size()));
        pthread_mutex_lock(&self->sendMutex);
        self->sendInFlight = 0;
        if (rc != 0) {
            // Part of a frame may have gone: the stream cannot be continued. The receive loop
            // sees the connection fail in its own time.
            self->sendFailed = true;
            self->sendQueue.clear();
            if (!self->sendStop)
                JobReport().Say("client send failed (%d), session %llu gets no more frames.\n",
                                self->socket->getError(), static_cast<unsigned long long>(self->id));
            break;
        }
    }
    // Reached after a failed send as well, so stopSending() does not wait out its full time for a
    // thread that has given up.
    self->sendDone = true;
    pthread_cond_broadcast(&self->sendCond);
    pthread_mutex_unlock(&self->sendMutex);
    return nullptr;
}

void* SessionCtrlBlk::threadRecv(void* arg) {
    SessionCtrlBlk* self = static_cast<SessionCtrlBlk*>(arg);
    while (self->runFlag) {
        int count = 0;
        // An error and an orderly close by the client, which shows as a count of 0, are treated
        // alike.
        if (self->socket->_recv(self->recvBuf, RECV_BUF_SIZE, &count) != 0 || count == 0) {
            self->runFlag = 0;
            JobReport().Say("client disconnected.\n");
            break;
        }
        int rc = self->reader.feed(self->recvBuf, count, [self](char* payload, int length) {
            // Just -1, the answer to an 'X' command, is looked at here; other codes do not end the
            // session.
            if (self->processFrame(payload, length) == -1) self->runFlag = 0;
        });
        if (rc != 0) {
            self->runFlag = 0;
            JobReport().Say("client sent an invalid frame length, session %llu ended.\n",
                            static_cast<unsigned long long>(self->id));
            break;
        }
    }
    // The first session to end takes the server down.
    if (fExit.exchange(1) == 0) sServerStop();
    return nullptr;
}

// Queues one frame, a four-digit decimal length followed by the payload: "D 7" goes out as "0003D
// 7". It returns 0 once the frame is queued, not when it is sent, and -1 when the session takes no
// more frames.
int SessionCtrlBlk::sendFrame(const char* payload, int length) {
    if (length < 0) length = 0;
    // Longer payloads are cut so that header, payload and closing zero fit the buffer.
    if (length > SEND_BUF_SIZE - BUF_HDR_SIZE - 1) length = SEND_BUF_SIZE - BUF_HDR_SIZE - 1;
    pthread_mutex_lock(&sendMutex);
    int rc = -1;
    if (!sendStop && !sendFailed && !stalled) {
        snprintf(sendBuf, sizeof(sendBuf), "%4.4d", length);
        memcpy(sendBuf + BUF_HDR_SIZE, payload, size_t(length));
        // Ends the text in the buffer; the zero is not part of frameBytes and is not sent.
        sendBuf[BUF_HDR_SIZE + length] = 0;
        size_t frameBytes = size_t(BUF_HDR_SIZE + length);
        // A client that lets the queue reach the limit is cut off for good, as stalled is not
        // reset. Dropping single frames would leave gaps the client could not notice.
        if (sendQueue.size() + sendInFlight + frameBytes > SEND_QUEUE_LIMIT) {
            stalled = true;
            JobReport().Say("client stopped reading, session %llu gets no more frames.\n",
                            static_cast<unsigned long long>(id));
        } else {
            try {
                sendQueue.append(sendBuf, frameBytes);
                pthread_cond_signal(&sendCond);
                rc = 0;
            } catch (const std::bad_alloc&) {
                // The frame is dropped whole; the queue holds whole frames only.
            }
        }
    }
    pthread_mutex_unlock(&sendMutex);
    return rc;
}

// Takes the event type from the first letter: 'd', 'u', or a removal for anything else.
// evntHandler() then puts the letter for that type back in the same place.
void SessionCtrlBlk::sendEvent(const char* text) {
    JobEvnt evnt;
    evnt.type = text[0] == 'd' ? SEVNT_DOWN : text[0] == 'u' ? SEVNT_UP : SEVNT_REMOVE;
    snprintf(evnt.text, sizeof(evnt.text), "%s", text);
    evntHandler(&evnt);
}

// Sends the event to the event session, if there is one, and ends the life of a finished job.
// Callers must not touch evnt->job after a SEVNT_FINISH event.
int SessionCtrlBlk::evntHandler(JobEvnt* evnt) {
    if (evnt == nullptr) return -1;
    char letter = eventLetter(evnt->type);
    if (letter != 0 && !fExit) {
        // Queuing a frame never blocks, so the list lock is held while it is done: the event
        // session cannot be released meanwhile.
        pthread_mutex_lock(&vecMutex);
        // With fewer than two sessions there is no event session and the event is dropped.
        if (vec.size() >= 2) {
            evnt->text[sizeof(evnt->text) - 1] = 0;
            evnt->text[0] = letter;
            vec[1]->sendFrame(evnt->text, int(strlen(evnt->text)));
        }
        pthread_mutex_unlock(&vecMutex);
    }
    // Done whether or not a client was told. The status update comes first because it still reads
    // the job.
    if (evnt->type == SEVNT_FINISH && evnt->job != nullptr) {
        DirBasedEnq::jobStatusUpdate(evnt->job, completionText(evnt->job));
        jobDestroy(evnt->job);
    }
    return 0;
}

// Called by a folder run for each job command it produces. A job belongs to the queue once
// queueIfAddJob() returns 0; until then it has to be destroyed here.
long SessionCtrlBlk::enqueueCmd(void* run, std::string command) {
    if (run == nullptr) return 1;
    Job* job = nullptr;
    int rc = jobCreateDBE(command.c_str(), job, static_cast<DirBasedEnq*>(run)->getId());
    if (rc == 0) {
        rc = queueIfAddJob(job);
        if (rc != 0) jobDestroy(job);
    }
    return rc;
}

// Returns 0 or 21. The lock is released before the return, so the caller must know by other means
// that the session stays alive; sendOn() keeps the lock for that reason.
int SessionCtrlBlk::scbGet(uint64_t sessionId, SessionCtrlBlk*& scb) {
    scb = nullptr;
    pthread_mutex_lock(&vecMutex);
    for (SessionCtrlBlk* s : vec) {
        if (s->id == sessionId) {
            scb = s;
            break;
        }
    }
    pthread_mutex_unlock(&vecMutex);
    return scb ? 0 : 21;
}

// Sends while the list lock is held, so the session cannot be removed in between. An unknown id
// gives -1.
int SessionCtrlBlk::sendOn(uint64_t sessionId, const char* payload, int length) {
    int rc = -1;
    pthread_mutex_lock(&vecMutex);
    for (SessionCtrlBlk* s : vec) {
        if (s->id == sessionId) {
            rc = s->sendFrame(payload, length);
            break;
        }
    }
    pthread_mutex_unlock(&vecMutex);
    return rc;
}

// Builds a service's reply as letter, blank and text: 'A' with "ok" becomes "A ok". Without text
// the letter goes alone, and text that does not fit is cut.
int SessionCtrlBlk::scbCallback(uint64_t sessionId, int type, int letter, const char* text, int length) {
    if (type != SVC_REPLY_TYPE) return 0;
    char payload[SEND_BUF_SIZE];
    int n = 0;
    payload[n++] = char(letter);
    if (text && length > 0) {
        payload[n++] = ' ';
        int room = SEND_BUF_SIZE - BUF_HDR_SIZE - 1 - n;
        int take = length < room ? length : room;
        memcpy(payload + n, text, size_t(take));
        n += take;
    }
    return sendOn(sessionId, payload, n);
}

void SessionCtrlBlk::scbAdd(SessionCtrlBlk* scb) {
    pthread_mutex_lock(&vecMutex);
    try {
        vec.push_back(scb);
    } catch (...) {
        pthread_mutex_unlock(&vecMutex);
        throw;
    }
    pthread_mutex_unlock(&vecMutex);
}

// Takes the session out of the list without deleting it; a session that is not listed is ignored.
void SessionCtrlBlk::scbRemove(SessionCtrlBlk* scb) {
    pthread_mutex_lock(&vecMutex);
    auto it = std::find(vec.begin(), vec.end(), scb);
    if (it != vec.end()) vec.erase(it);
    pthread_mutex_unlock(&vecMutex);
}

size_t SessionCtrlBlk::scbCount() {
    pthread_mutex_lock(&vecMutex);
    size_t n = vec.size();
    pthread_mutex_unlock(&vecMutex);
    return n;
}

void SessionCtrlBlk::scbStopAll() {
    // Set first, so that receive loops ending below do not ask for another server stop and no more
    // events are queued.
    fExit = 1;
    pthread_mutex_lock(&vecMutex);
    // Works on a copy, because the joins must not run under the lock: a receive thread may be
    // waiting for it in evntHandler() or sendOn(), and would then never end.
    std::vector<SessionCtrlBlk*> all = vec;
    pthread_mutex_unlock(&vecMutex);
    // Frames queued before the stop still reach clients that read; one that does not read
    // holds the shutdown up for at most SEND_DRAIN_MS.
    for (SessionCtrlBlk* s : all)
        s->stopSending(SEND_DRAIN_MS);
    for (SessionCtrlBlk* s : all) {
        s->joinRecv();
        s->joinSend();
    }
}

int SessionCtrlBlk::scbFreeAll() {
    // Stop every receive loop before any session is released, so that no thread can still be
    // sending on a session that is being deleted.
    scbStopAll();
    for (;;) {
        pthread_mutex_lock(&vecMutex);
        if (vec.empty()) {
            pthread_mutex_unlock(&vecMutex);
            break;
        }
        SessionCtrlBlk* s = vec.front();
        vec.erase(vec.begin());
        pthread_mutex_unlock(&vecMutex);
        JobReport().Say("scb %llu freed\n", static_cast<unsigned long long>(s->id));
        // Deleted outside the lock, since the destructor joins threads. Taking one entry per pass
        // keeps the list valid throughout.
        delete s;
    }
    DirBasedEnq::vecClear();
    return 0;
}

// Carries out one command: letter, separator, then arguments from index 2 on. Commands too short
// for their arguments, with job id 0, or unknown are ignored with 0.
int SessionCtrlBlk::processFrame(char* payload, int length) {
    // Ends the payload as a string, so the buffer must have room for one byte after length.
    payload[length] = 0;
    // These two helpers keep short frames in bounds: reading past the end gives a zero, and a
    // field that starts past it is an empty string.
    auto at = [&](int i) { return i < length ? payload[i] : '\0'; };
    auto field = [&](int i) -> char* { return i <= length ? payload + i : payload + length; };
    char text[32];

    switch (payload[0]) {
    case 'D':
    case 'U': {
        if (length <= 2) return 0;
        uint64_t jobId = readId(field(2));
        if (jobId == 0) return 0;
        int rc = payload[0] == 'D' ? queueIfMoveJobDown(jobId) : queueIfMoveJobUp(jobId);
        if (rc != 0) return rc;
        snprintf(text, sizeof(text), "  %6llu", static_cast<unsigned long long>(jobId));
        text[0] = payload[0] == 'D' ? 'd' : 'u';
        sendEvent(text);
        return 0;
    }
    case 'R': {
        if (length <= 2) return 0;
        uint64_t jobId = readId(field(2));
        if (jobId == 0) return 0;
        Job* job = nullptr;
        // Repeats until no queued job has the id, since the jobs of a folder run are created with
        // the run's id. The queue goes first, so none of these jobs can start once the running one
        // is cancelled.
        while (queueIfRemoveJobReverse(jobId, job) == 0)
            jobDestroy(job);
        queueIfCancelJob(jobId);
        snprintf(text, sizeof(text), "r %6llu", static_cast<unsigned long long>(jobId));
        sendEvent(text);
        return 0;
    }
    case 'E':
        switch (at(2)) {
        case 'E': {
            Job* job = nullptr;
            int rc = jobCreate(field(2), job);
            if (rc != 0) {
                JobReport().Say("single job creation error\n");
                return rc;
            }
            rc = queueIfAddJob(job);
            if (rc != 0) {
                JobReport().Say("single job creation error\n");
                jobDestroy(job);
            }
            return rc;
        }
        case 'F': {
            uint64_t runId = jobTakeId();
            DirBasedEnq* run = nullptr;
            try {
                run = new DirBasedEnq(field(4), runId);
                if (DirBasedEnq::vecAdd(run) != 0) {
                    // Cleared so that processEnd() below is not called for a run that did not get
                    // into the list.
                    run = nullptr;
                    throw -1L;
                }
                run->process(enqueueCmd);
                JobEvnt evnt;
                evnt.type = SEVNT_FOLDER;
                snprintf(evnt.text, sizeof(evnt.text), "  %6llu %u", static_cast<unsigned long long>(runId),
                         run->getJobCount());
                evntHandler(&evnt);
            } catch (...) {
                JobReport().Say("SCB Folder Based Encoding Error\n");
            }
            // Only now may the run finish: its jobs' statuses were held until the F event was out.
            if (run != nullptr) DirBasedEnq::processEnd(run);
            return 0;
        }
        case 'C':
        case 'c': {
            if (length <= 4) return 0;
            uint64_t jobId = readId(field(4));
            if (jobId == 0) return 0;
            // 'c' also removes the queued jobs with this id, while 'C' leaves them and goes
            // straight to the cancel.
            if (at(2) == 'c') {
                Job* job = nullptr;
                while (queueIfRemoveJobReverse(jobId, job) == 0)
                    jobDestroy(job);
            }
            return queueIfCancelJob(jobId);
        }
        default:
            return 0;
        }
    case 'I': {
        // One request at a time: the pointer is null again when the previous one has been
        // answered.
        if (service != nullptr) return 0;
        char letter = at(2);
        if (letter != 'A' && letter != 'T') return 0;
        service = ktlSvcCreate();
        if (service == nullptr) return 80;
        service->open(nullptr);
        // The service gets the session's id, not its address, so a reply is looked up in the list
        // when it is sent.
        service->bind(id, scbCallback);
        int rc = service->process(letter, 0, field(2), length > 2 ? length - 2 : 0);
        service->unbind();
        service->close();
        delete service;
        service = nullptr;
        return rc;
    }
    case 'Q':
        if (at(2) != 'C') return 0;
        return queueIfSetConcurrentJobCnt(uint32_t(readInt(field(4))));
    case 'X':
        return -1;
    default:
        return 0;
    }
}

// Turns the queue's event into a client event in place: the type is replaced and the text written,
// with its first blank left for the event letter. A finished job 42 with error 0 reads "X     42
// 0 " followed by its message once the letter is set. Other types pass through unchanged.
int queueIfCallback(JobEvnt* evnt) {
    if (evnt == nullptr || evnt->job == nullptr) return 0;
    Job* job = evnt->job;
    unsigned long long jobId = job->getId();
    if (evnt->type == QEVNT_JOB_STARTED) {
        evnt->type = SEVNT_START;
        snprintf(evnt->text, sizeof(evnt->text), "  %6llu ", jobId);
    } else if (evnt->type == QEVNT_JOB_FINISHED) {
        evnt->type = SEVNT_FINISH;
        int err = job->getError();
        std::string msg = completionText(job);
        snprintf(evnt->text, sizeof(evnt->text), "  %6llu %5d %s", jobId, err, msg.c_str());
    }
    // The last step, because evntHandler() destroys a finished job; everything needed from it has
    // been copied into the text.
    return SessionCtrlBlk::evntHandler(evnt);
}
