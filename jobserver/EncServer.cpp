#include "jobserver/internal/EncServer.h"
#include "jobserver/internal/EncScriptFileOut.h"
#include "jobserver/internal/JobQueue.h"
#include "jobserver/internal/SessionCtrlBlk.h"
#include "serverlib/Socket.h"
#include "jobserver/JobReport.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

const char* const VERSION_MAJOR = "260";
const char* const VERSION_MINOR = "21";

SocketServer* serverObj = nullptr;

} // namespace

void sAcceptCallback(int sd, sockaddr_in peer, int peerLength) {
    (void)peer;
    (void)peerLength;
    SessionCtrlBlk* scb = nullptr;
    try {
        scb = new SessionCtrlBlk(sd);
    } catch (const std::bad_alloc& e) {
        // No memory for the session object itself: its constructor never ran.
        JobReport().Say("Error: session control block allocation %s\n", e.what());
        ::close(sd);
        return;
    } catch (...) {
        // The session has closed the connection; the server goes on accepting.
        return;
    }
    // Listed before its receive thread starts: the client's first request, and the first event
    // it is due, find the session from the first byte on.
    try {
        SessionCtrlBlk::scbAdd(scb);
    } catch (const std::bad_alloc& e) {
        JobReport().Say("Error: session control block allocation %s\n", e.what());
        delete scb;
        return;
    }
    if (scb->start() != 0) {
        // The connection is closed and the server goes on accepting.
        SessionCtrlBlk::scbRemove(scb);
        delete scb;
        return;
    }
    JobReport().Say("client connected.\n");
}

int sServerStop() {
    return serverObj ? serverObj->stop() : -1;
}

int encserverMain(int argc, char** argv) {
    // The log of a server is read while it runs: one line at a time.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    JobReport().Say("****** KTL Job Queue %s.%s %s ******\n", VERSION_MAJOR, VERSION_MINOR, __DATE__);

    // Commands read and write files unchecked: the server listens on the loopback address
    // unless it is told to listen on another one. An address that cannot be read stops it
    // before anything is created.
    const char* listenText = listenArgument(argc, argv);
    in_addr listenAddr = loopbackAddress();
    if (listenText != nullptr && !parseListenAddress(listenText, listenAddr)) {
        JobReport().Say("Error: listen address \"%s\" is not an IPv4 address\n", listenText);
        return 1;
    }

    // "-s<path>" names the replay script; a later one replaces an earlier one, and one that
    // cannot be created leaves the server without a script.
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-s", 2) != 0) continue;
        const char* path = argv[i] + 2;
        EncScriptFileOut* script = nullptr;
        try {
            script = new EncScriptFileOut(path);
        } catch (...) {
            JobReport().Say("Error creating script file %s\n", path);
        }
        delete setScriptFile(script);
    }

    int status = 0;
    int rc = queueIfOpen();
    if (rc != 0) {
        JobReport().Say("Error: %d - queue interface open failed\n", rc);
    } else {
        try {
            serverObj = new SocketServer(ENCSERVER_PORT, ENCSERVER_BACKLOG, sAcceptCallback, listenAddr);
            rc = serverObj->start();
        } catch (long e) {
            rc = int(e);
        }
        if (rc != 0) {
            JobReport().Say("Error: %d - socket server failed to start\n", rc);
            if (rc == 3 || rc == 4)
                JobReport().Say("Error: cannot listen on %s port %d: %s\n", addressText(listenAddr).c_str(),
                                ENCSERVER_PORT, strerror(serverObj->listener().getError()));
            // An address asked for on the command line that cannot be served is a failed start.
            if (listenText != nullptr) status = 1;
        } else {
            sockaddr_in bound;
            if (serverObj->boundAddress(bound) == 0)
                JobReport().Say("listening on %s port %d\n", addressText(bound.sin_addr).c_str(),
                                ntohs(bound.sin_port));
            serverObj->wait();
        }
        // No session may hand the queue a command while it is being closed.
        SessionCtrlBlk::scbStopAll();
        queueIfClose();
        SessionCtrlBlk::scbFreeAll();
        delete serverObj;
        serverObj = nullptr;
    }
    delete setScriptFile(nullptr);
    // Every job and session has ended here: the process leaves at once.
    JobReport().Flush();
    return status;
}
