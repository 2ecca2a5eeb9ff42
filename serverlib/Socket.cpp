/*
 * Wraps IPv4 stream sockets and runs an accept loop on its own thread. SocketServer creates its
 * socket when constructed, binds and listens in start(), and passes each accepted descriptor to
 * the callback. Shutdown takes two steps: stop() clears the run flag and wakes the thread, then
 * wait() joins it and closes the descriptor, so the thread never calls accept on a number that has
 * been reused. Failures leave their errno in the Socket.
 */
#include "serverlib/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "serverlib/ServerReport.h"

Socket::Socket(int descriptor) : sd(descriptor), error(0), trace(0) {
    if (descriptor == -1) {
        // A failed creation throws, so a Socket built with -1 starts with an open descriptor.
        sd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (sd < 0) {
            setError();
            throw 2L;
        }
    }
}

Socket::~Socket() {
    _close();
}

void Socket::setError() {
    error = errno;
}

int Socket::_recv(char* buffer, int size, int* count) {
    *count = 0;
    // One copy serves both the check and the call, since another thread may set sd to -1 between
    // them.
    int d = sd;
    if (d < 0) return -1;
    ssize_t n = ::recv(d, buffer, size > 0 ? size_t(size) : 0, 0);
    if (n < 0) {
        setError();
        return -1;
    }
    *count = int(n);
    // The received bytes carry no terminator, so the precision limits the print to n characters.
    if (trace) serverreport::ServerLibReport().Say("sd %d Rx: %.*s\n", d, int(n), buffer);
    return 0;
}

int Socket::_send(const char* data, int length, int* count) {
    *count = 0;
    int d = sd;
    if (d < 0) return -1;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would end the process by default.
    ssize_t n = ::send(d, data, length > 0 ? size_t(length) : 0, MSG_NOSIGNAL);
    if (n < 0) {
        setError();
        return -1;
    }
    *count = int(n);
    // Progress events are too frequent to trace.
    if (trace && length > 4 && data[4] != 'D')
        serverreport::ServerLibReport().Say("sd %d Tx: %.*s\n", d, length, data);
    return 0;
}

int Socket::_sendAll(const char* data, int length) {
    int sent = 0;
    // A send may take only part of the data: if 4 of 10 bytes go, the next call starts at offset 4
    // with 6 left. A length of 0 succeeds without a call.
    while (sent < length) {
        int count = 0;
        if (_send(data + sent, length - sent, &count) != 0) {
            // Nothing was sent by the interrupted call, so the same range is tried again.
            if (error == EINTR) continue;
            return -1;
        }
        // A send that makes no progress would otherwise loop forever.
        if (count <= 0) return -1;
        sent += count;
    }
    return 0;
}

int Socket::_shutdown() {
    int d = sd;
    if (d < 0) return -1;
    if (::shutdown(d, SHUT_RDWR) != 0) {
        setError();
        return -1;
    }
    return 0;
}

int Socket::_close() {
    int d = sd;
    if (d < 0) return 0;
    if (::close(d) != 0) {
        setError();
        // setError leaves errno as it was. EBADF means the descriptor is not open, so it counts as
        // closed and sd still becomes -1.
        if (errno != EBADF) return -1;
    }
    sd = -1;
    return 0;
}

in_addr loopbackAddress() {
    in_addr a;
    // s_addr holds network byte order, hence htonl.
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool parseListenAddress(const char* text, in_addr& address) {
    // inet_pton takes exactly four decimal parts of 0 to 255 and nothing around them.
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

std::string addressText(in_addr address) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof(text)) ? text : "";
}

// The socket member is built first; if it throws, the mutex has not been initialised and needs no
// cleanup.
SocketServer::SocketServer(int port_, int backlog_, AcceptCallback callback_, in_addr address_)
    : sock(-1), port(port_), backlog(backlog_), address(address_), callback(callback_), thAccept(),
      runFlag(1), threadStarted(false), stopped(false) {
    pthread_mutex_init(&waitMutex, nullptr);
    int on = 1;
    // Has to come before bind to take effect. It lets a restarted server bind while old
    // connections linger in TIME_WAIT; a failure is only recorded.
    if (setsockopt(sock.getDescriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) sock.setError();
}

SocketServer::~SocketServer() {
    // A thread still using this object must end before the members go. If stop() was called
    // earlier its -1 is ignored and wait() still joins. Without a thread, the Socket destructor
    // closes the descriptor.
    if (threadStarted) {
        stop();
        wait();
    }
    pthread_mutex_destroy(&waitMutex);
}

int SocketServer::start() {
    if (sock.getDescriptor() < 0) return -1;
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr = address;
    addr.sin_port = htons(uint16_t(port));
    if (::bind(sock.getDescriptor(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        sock.setError();
        return 3;
    }
    if (::listen(sock.getDescriptor(), backlog) != 0) {
        sock.setError();
        return 4;
    }
    // Set before the thread exists, because its loop tests the flag first.
    runFlag = 1;
    int rc = pthread_create(&thAccept, nullptr, threadAccept, this);
    if (rc == 0) threadStarted = true;
    return rc;
}

int SocketServer::stop() {
    // Cleared before the shutdown, so that the woken thread sees the flag and takes the failed
    // accept as the end.
    runFlag = 0;
    // The exchange lets just one caller go on; later ones get -1.
    if (stopped.exchange(true) || sock.getDescriptor() < 0) return -1;
    // With no accept thread nothing else uses the descriptor, so it can be closed here.
    if (!threadStarted) return sock._close() == 0 ? 0 : 5;
    // The accept thread still uses the descriptor: wake it now, release the descriptor once
    // the thread has ended (wait).
    sock._shutdown();
    return 0;
}

void SocketServer::wait() {
    // Joining a thread twice is undefined. The mutex is held through the join, so a second caller
    // blocks until the thread has ended and then finds threadStarted false.
    pthread_mutex_lock(&waitMutex);
    if (threadStarted) {
        pthread_join(thAccept, nullptr);
        threadStarted = false;
        sock._close();
    }
    pthread_mutex_unlock(&waitMutex);
}

int SocketServer::boundAddress(sockaddr_in& bound) const {
    memset(&bound, 0, sizeof(bound));
    socklen_t len = sizeof(bound);
    if (sock.getDescriptor() < 0 ||
        getsockname(sock.getDescriptor(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
        bound.sin_family != AF_INET)
        return -1;
    return 0;
}

int SocketServer::boundPort() const {
    sockaddr_in addr;
    return boundAddress(addr) == 0 ? ntohs(addr.sin_port) : -1;
}

void* SocketServer::threadAccept(void* arg) {
    SocketServer* self = static_cast<SocketServer*>(arg);
    while (self->runFlag) {
        sockaddr_in peer;
        memset(&peer, 0, sizeof(peer));
        socklen_t len = sizeof(peer);
        int sd = ::accept(self->sock.getDescriptor(), reinterpret_cast<sockaddr*>(&peer), &len);
        if (sd < 0) {
            // Saved before further calls can overwrite it; the switch below needs accept's own
            // error.
            int e = errno;
            self->sock.setError();
            if (!self->runFlag) break;
            // Errors of a single connection or a passing network fault retry at once, since
            // continue goes back to the while loop. An unlisted error clears the flag and ends the
            // thread.
            switch (e) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory for a moment: let running jobs release some.
                usleep(100000);
                continue;
            default:
                self->runFlag = 0;
                break;
            }
            break;
        }
        // The callback runs on this thread, so no further connection is accepted until it returns.
        // It is handed the descriptor, which this loop does not close; without a callback the
        // connection is dropped.
        if (self->callback)
            self->callback(sd, peer, int(len));
        else
            ::close(sd);
    }
    return nullptr;
}

const char* listenArgument(int argc, char** argv) {
    const char* text = nullptr;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-l", 2) == 0) text = argv[i] + 2;
    return text;
}
