#include "toolserver/internal/program/ToolServer.h"

#include "serverlib/Socket.h"
#include "toolserver/internal/program/CommandFactory.h"
#include "toolserver/internal/program/Commands.h"
#include "toolserver/internal/program/FrameAssembler.h"
#include "toolserver/internal/program/JobQueue.h"
#include "toolserver/internal/Job.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/ToolReport.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include <unistd.h>

namespace {

// One client connection: its socket and the lock that keeps its reply frames apart.
struct Connection {
    explicit Connection(int sd) : sock(sd) {}
    Socket sock;
    std::mutex sendLock;
};

// Live connections by number; a reply handle is a connection's number, never reused, so a
// job's replies after its connection has ended find nothing and are dropped.
std::mutex connectionsLock;
std::map<uintptr_t, std::shared_ptr<Connection>> connections;
uintptr_t nextConnection = 1;

AppendAction appendAction;
GetTimecodeAction getTimecodeAction;
GetNewEndTCAction getNewEndTCAction;
GetMetadataAction getMetadataAction;
GetFileInfoAction getFileInfoAction;
JoinAction joinAction;
CheckSpaceAction checkSpaceAction;
SilenceAction silenceAction;
PBRAction pbrAction;
RestripeAction restripeAction;
SplitAction splitAction;
TrimAction trimAction;
CancelJobAction cancelJobAction;

SocketServer* sServer = nullptr;
JobQueue jobQueue;
const CommandFactory commandFactory({appendAction, getTimecodeAction, getNewEndTCAction, getMetadataAction,
                                     getFileInfoAction, joinAction, checkSpaceAction, silenceAction,
                                     pbrAction, restripeAction, splitAction, trimAction, cancelJobAction},
                                    sendMessage);

std::shared_ptr<Connection> findConnection(void* handle) {
    std::lock_guard<std::mutex> hold(connectionsLock);
    auto it = connections.find(reinterpret_cast<uintptr_t>(handle));
    return it != connections.end() ? it->second : nullptr;
}

// What the receive loop keeps for the frames of one connection.
struct Receiver {
    void* handle;
    bool run = true;
};

void handleFrame(void* context, char* payload, int length) {
    auto* r = static_cast<Receiver*>(context);
    if (payload[0] == 'E')
        r->run = false;
    else if (payload[0] == 'T')
        processToolRq(payload + 2, length - 2, r->handle);
}

void stopServer() {
    if (sServer != nullptr) sServer->stop();
}

} // namespace

void sendMessage(void* handle, std::string text) {
    if (text.size() > kMaxReplyBytes) {
        ToolReport().Say("reply of %zu bytes not sent: a frame carries at most %zu\n", text.size(),
                         kMaxReplyBytes);
        ToolReport().Flush();
        return;
    }
    std::shared_ptr<Connection> conn = findConnection(handle);
    if (!conn) return;
    char digits[8];
    snprintf(digits, sizeof(digits), "%4.4d", int(text.size()));
    std::string frame = digits + text;
    std::lock_guard<std::mutex> hold(conn->sendLock);
    conn->sock._sendAll(frame.data(), int(frame.size()));
}

int processToolRq(char* request, int length, void* handle) {
    if (length < 1) return 1;
    Command* cmd = commandFactory.getCommandClass(request);
    if (cmd == nullptr) return 1;
    if (cmd->getCmdCode() == 'Z') {
        // Only the job this connection started: another client's job runs on.
        jobQueue.cancelJobOf(handle);
        return 0;
    }
    const std::string payload(request - 2);
    ToolJob* job = nullptr;
    {
        std::lock_guard<std::mutex> hold(cmd->requestLock());
        cmd->setSendMsgCallbackHandle(handle);
        cmd->process(payload, request, length);
        job = cmd->takeJob();
    }
    jobQueue.addJob(job);
    return 0;
}

void* threadRecv(void* descriptor) {
    const int sd = int(reinterpret_cast<intptr_t>(descriptor));
    uintptr_t id = 0;
    bool adopted = false; // the descriptor belongs to a Connection, which closes it
    try {
        auto conn = std::make_shared<Connection>(sd);
        adopted = true;
        {
            std::lock_guard<std::mutex> hold(connectionsLock);
            id = nextConnection++;
            connections[id] = conn;
        }
        Receiver receiver{reinterpret_cast<void*>(id)};
        auto frames = std::make_unique<FrameAssembler>();
        std::unique_ptr<char[]> bufIn(new char[FrameAssembler::kBufferBytes]);
        while (receiver.run) {
            int count = 0;
            if (conn->sock._recv(bufIn.get(), FrameAssembler::kBufferBytes, &count) != 0 || count == 0) {
                ToolReport().Say("client disconnected.\n");
                ToolReport().Flush();
                break;
            }
            if (!frames->feed(bufIn.get(), size_t(count), handleFrame, &receiver)) {
                ToolReport().Say("client sent a frame length outside 1 to %d: connection ended.\n",
                                 FrameAssembler::kMaxPayload);
                ToolReport().Flush();
                break;
            }
        }
    } catch (const std::bad_alloc& e) {
        ToolReport().Say("Error: socket allocation\n%s\n", e.what());
        ToolReport().Flush();
    } catch (const std::exception& e) { // a request that failed in a way no reply covers
        ToolReport().Say("Error: request failed: %s\n", e.what());
        ToolReport().Flush();
    } catch (const ErrorCodes& e) {
        ToolReport().Say("Error: request failed: %s\n", GetInterfaceMessage(e.code).c_str());
        ToolReport().Flush();
    }
    std::shared_ptr<Connection> ended;
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(connectionsLock);
        auto it = connections.find(id);
        if (it != connections.end()) {
            ended = it->second;
            connections.erase(it);
        }
        last = connections.empty();
    }
    if (ended)
        ended->sock._shutdown();
    else if (!adopted)
        close(sd);
    ended.reset(); // the socket closes with the last sender holding it
    // A job whose client has gone has nobody to answer: it is cancelled. Another client's job
    // runs on, and the server listens on while any connection is open.
    if (id != 0) jobQueue.cancelJobOf(reinterpret_cast<void*>(id));
    if (last) stopServer();
    return nullptr;
}

void sAcceptCallback(int descriptor, sockaddr_in, int) {
    pthread_t threadIdRecv;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc =
        pthread_create(&threadIdRecv, &attr, threadRecv, reinterpret_cast<void*>(intptr_t(descriptor)));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ToolReport().Say("Error: %d - receive thread failed to start\n", rc);
        close(descriptor);
        ToolReport().Flush();
        return;
    }
    ToolReport().Say("client connected.\n");
    ToolReport().Flush();
}

int toolServerMain(int argc, char** argv) {
    ToolReport().Say("****** KTL Tool Framework %s.%s %s ******\n", "260", "21", __DATE__);
    // Commands read and write files unchecked: the server listens on the loopback address
    // unless it is told to listen on another one.
    const char* listenText = listenArgument(argc, argv);
    in_addr listenAddr = loopbackAddress();
    if (listenText != nullptr && !parseListenAddress(listenText, listenAddr)) {
        ToolReport().Say("Error: listen address \"%s\" is not an IPv4 address\n", listenText);
        ToolReport().Flush();
        return 1;
    }
    int rc = 0;
    try {
        sServer = new SocketServer(TOOLSERVER_PORT, 1, sAcceptCallback, listenAddr);
        rc = sServer->start();
    } catch (long e) {
        rc = int(e);
    }
    if (rc != 0) {
        ToolReport().Say("Error: %d - socket server failed to start\n", rc);
        ToolReport().Flush();
        return listenText != nullptr ? 1 : 0;
    }
    // The port is this server's alone: temporary outputs of an earlier run that ended mid-job
    // are removed now, and this run's are journaled.
    if (const int stale = RemoveStaleTemporaries(kTemporariesJournal))
        ToolReport().Say("%d stale temporary output file(s) removed\n", stale);
    sockaddr_in bound;
    if (sServer->boundAddress(bound) == 0)
        ToolReport().Say("listening on %s port %d\n", addressText(bound.sin_addr).c_str(),
                         ntohs(bound.sin_port));
    ToolReport().Flush();
    sServer->wait();
    jobQueue.cancelJob(0);
    ToolReport().Flush();
    return 0;
}
