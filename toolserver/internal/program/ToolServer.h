// The tool server program: TCP port 4442 on the loopback address (another address only with
// -l<address>), framed text requests in, framed text replies out, one job at a time.
//
// Each connection has its own receive thread and frame buffers; replies go out whole, one
// frame at a time per connection, and a job's replies after its connection has ended are
// dropped. A connection ends on an end request, a close, a receive error or a frame it cannot
// hold; its end cancels only the job it started, and the server stops when no connection is
// left open (so one client's end never stops another client's job or session). A cancel
// request ('Z') likewise reaches only the job its own connection started. The process ends
// when its running job (cancelled at shutdown) has ended.
#pragma once

#include <netinet/in.h>

#include <string>

inline constexpr int TOOLSERVER_PORT = 4442;
// The journal of temporary outputs in the working directory (beside "DebugIF.txt"): those a
// run left behind, killed mid-job, are removed when the next run has taken the port.
inline constexpr const char* kTemporariesJournal = ".toolserver-temporaries";

// Called on the accept thread for each connection: starts its receive thread.
void sAcceptCallback(int descriptor, sockaddr_in peer, int peerLength);
// The receive loop of one connection (descriptor passed as the pointer's value); returns null.
void* threadRecv(void* descriptor);
// Dispatches one tool request: request points at the command letter, length is the payload
// length less 2, handle names the connection. 0 when a command took it, 1 when none has the
// letter (or the request is shorter than 3 bytes).
int processToolRq(char* request, int length, void* handle);
// Sends one reply frame ("%4.4d" length and the text) to the connection named by the handle:
// whole, or not at all when the connection has ended or the text is longer than 9999 bytes.
void sendMessage(void* handle, std::string text);
// The program: banner, server, wait, cancel. Returns the exit status of the main thread's
// part (the process waits for a running job).
int toolServerMain(int argc, char** argv);
