// TCP endpoint and listening server shared by the job server and the tool server.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <string>

// One TCP endpoint: a connected stream or a listening socket. Keeps the errno of the last
// failed call.
class Socket {
  public:
    // -1 creates a new IPv4 stream socket (throws the long 2 when that fails); any other value
    // is adopted as an open descriptor.
    explicit Socket(int sd = -1);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // One recv call. 0 on success with count = bytes received (0 when the peer has closed);
    // -1 with count 0 on failure or when the socket is closed.
    int _recv(char* buffer, int size, int* count);
    // One send call (never raises SIGPIPE), results as _recv.
    int _send(const char* data, int length, int* count);
    // Sends until all length bytes are gone; an interrupted call is repeated, any other failure
    // (including a send timeout) ends it. 0 when everything was sent, -1 otherwise.
    int _sendAll(const char* data, int length);
    // Wakes every thread blocked in accept, recv or send on this socket without releasing the
    // descriptor, so that nobody can be handed a reused descriptor number. 0 or -1.
    int _shutdown();
    // Closes the descriptor: 0 (descriptor becomes -1), or the failing result with the error
    // recorded and the descriptor kept.
    int _close();

    void setError();
    int getError() const { return error; }
    int getDescriptor() const { return sd; }
    void setTrace(int on) { trace = on; }

  private:
    std::atomic<int> sd;
    std::atomic<int> error;
    int trace;
};

// The address a server listens on unless it is given another: 127.0.0.1. Its commands are not
// authenticated, so by default only programs on this machine can reach it.
in_addr loopbackAddress();
// Reads a listen address in dotted-decimal form ("127.0.0.2"); false for anything else (a host
// name, a short or out-of-range form, an IPv6 address).
bool parseListenAddress(const char* text, in_addr& address);
// The address in dotted-decimal form.
std::string addressText(in_addr address);
// The text after the last "-l" argument (the listen address asked for), or null when there is
// none.
const char* listenArgument(int argc, char** argv);

// A listening TCP server on one local IPv4 address with an accept thread that hands each
// accepted connection to a callback.
class SocketServer {
  public:
    using AcceptCallback = void (*)(int sd, sockaddr_in peer, int peerLength);

    // Creates the listening socket (its long 2 passes through) and turns on address reuse;
    // start binds it to the address (the loopback address unless another is given).
    SocketServer(int port, int backlog, AcceptCallback callback, in_addr address = loopbackAddress());
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Binds, listens and starts the accept thread: 0, -1 when the socket is closed, 3 when bind
    // fails, 4 when listen fails, otherwise the thread-creation result.
    int start();
    // Ends the server: the accept thread is woken and ends. 0; -1 when already stopped or the
    // socket is closed; 5 when the socket cannot be closed. Safe from any thread but the accept
    // thread's callback.
    int stop();
    // Waits until the accept thread has ended, then releases the listening socket. Returns at
    // once when the thread was never started or has been waited for already.
    void wait();

    // The address and port the listening socket is bound to, as the system reports them
    // (getsockname; 0.0.0.0 port 0 before start): 0, or -1 when the socket is closed.
    int boundAddress(sockaddr_in& bound) const;
    // The port the listening socket is bound to (useful with port 0), or -1.
    int boundPort() const;
    const Socket& listener() const { return sock; }

  private:
    static void* threadAccept(void* arg);

    Socket sock;
    int port;
    int backlog;
    in_addr address; // the address bound by start
    AcceptCallback callback;
    pthread_t thAccept;
    std::atomic<int> runFlag;
    std::atomic<bool> threadStarted;
    std::atomic<bool> stopped;
    pthread_mutex_t waitMutex;
};
