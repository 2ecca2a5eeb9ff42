// Test client of the job server's framed socket protocol.
//
// A frame is four ASCII decimal digits giving the payload length, then the payload. A client
// opens two connections: commands on the first, events on the second (the server sends events
// on the second session in order of connection). Replies to 'I' come on the asking connection.
//
//   ktltest::ProtocolClient client;
//   ASSERT_TRUE(client.open(4444));
//   client.send("R 12");
//   auto ev = client.nextEvent(2s);           // "r     12"
//   client.cmd().sendRaw("00");               // a frame split at any byte
//   client.cmd().sendRaw("01X");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ktltest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The frame that carries this payload: "%4.4d" of its length, then the payload.
inline std::string frame(std::string_view payload) {
    char digits[16];
    snprintf(digits, sizeof(digits), "%4.4d", int(payload.size()));
    return std::string(digits) + std::string(payload);
}

// One TCP connection that speaks frames.
class FrameConnection {
  public:
    FrameConnection() = default;
    ~FrameConnection() { close(); }
    FrameConnection(const FrameConnection&) = delete;
    FrameConnection& operator=(const FrameConnection&) = delete;

    // Connects to host:port, retrying until the timeout while the server is starting. A
    // receive buffer size above 0 is set before connecting (a small one makes a client that
    // stops reading stall the server's sends quickly).
    bool connect(uint16_t port, milliseconds timeout = milliseconds(10000), const char* host = "127.0.0.1",
                 int recvBufSize = 0) {
        close();
        auto deadline = Clock::now() + timeout;
        for (;;) {
            sd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (sd < 0) return false;
            if (recvBufSize > 0) setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &recvBufSize, sizeof(recvBufSize));
            int on = 1;
            setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            inet_pton(AF_INET, host, &addr.sin_addr);
            if (::connect(sd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
            ::close(sd);
            sd = -1;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    bool connected() const { return sd >= 0; }
    int descriptor() const { return sd; }

    // Sends these bytes as they are (any part of a frame, or several frames).
    bool sendRaw(std::string_view bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(sd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    bool sendFrame(std::string_view payload) { return sendRaw(frame(payload)); }

    // The next whole frame as it travelled (digits and payload), or nothing when none is
    // complete within the timeout, the peer has closed, or the digits are not a length.
    std::optional<std::string> readFrameBytes(milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (buf.size() >= 4) {
                int len = 0;
                for (int i = 0; i < 4; ++i) {
                    if (buf[i] < '0' || buf[i] > '9') return std::nullopt;
                    len = len * 10 + (buf[i] - '0');
                }
                if (buf.size() >= size_t(4 + len)) {
                    std::string f = buf.substr(0, size_t(4 + len));
                    buf.erase(0, size_t(4 + len));
                    return f;
                }
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The payload of the next frame (see readFrameBytes).
    std::optional<std::string> readFrame(milliseconds timeout) {
        auto f = readFrameBytes(timeout);
        if (!f) return std::nullopt;
        return f->substr(4);
    }

    // Payloads of up to n frames, collected until the timeout.
    std::vector<std::string> readFrames(size_t n, milliseconds timeout) {
        std::vector<std::string> out;
        auto deadline = Clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() < 0) left = milliseconds(0);
            auto f = readFrame(left);
            if (!f) break;
            out.push_back(*f);
        }
        return out;
    }

    // True when no byte at all arrives within the time.
    bool silentFor(milliseconds time) {
        if (!buf.empty()) return false;
        fill(Clock::now() + time);
        return buf.empty();
    }

    // True once the server has closed the connection (all pending bytes are dropped).
    bool waitClosed(milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!eof) {
            buf.clear();
            if (!fill(deadline) && !eof) return false;
        }
        return true;
    }

    bool peerClosed() const { return eof; }

    // Bytes received but not yet taken as a whole frame.
    size_t buffered() const { return buf.size(); }

    // Ends both directions without releasing the descriptor: a send or receive blocked on it in
    // another thread returns. Call close() once that thread is done with the connection.
    void shutdownBoth() {
        if (sd >= 0) ::shutdown(sd, SHUT_RDWR);
    }

    // Closes with a reset instead of an orderly close.
    void closeAbrupt() {
        if (sd < 0) return;
        linger lg{1, 0};
        setsockopt(sd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close();
    }

    void close() {
        if (sd >= 0) ::close(sd);
        sd = -1;
        buf.clear();
        eof = false;
    }

  private:
    // Receives what arrives before the deadline into the buffer; false on timeout or close.
    bool fill(Clock::time_point deadline) {
        if (sd < 0 || eof) return false;
        for (;;) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left < 0) left = 0;
            pollfd p{sd, POLLIN, 0};
            int r = ::poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char tmp[8192];
            ssize_t n = ::recv(sd, tmp, sizeof(tmp), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof = true;
                return false;
            }
            buf.append(tmp, size_t(n));
            return true;
        }
    }

    int sd = -1;
    std::string buf;
    bool eof = false;
};

// Sends the frame with this payload again and again on the connection, from a second thread,
// until done() answers true (asked every 20 ms) or the timeout passes; done()'s last answer.
template <typename Done>
bool floodUntil(FrameConnection& c, std::string_view payload, Done done, milliseconds timeout) {
    std::atomic<bool> stop{false};
    std::string batch;
    for (int i = 0; i < 500; ++i)
        batch += frame(payload);
    std::thread sender([&] {
        while (!stop && c.sendRaw(batch)) {
        }
    });
    auto deadline = Clock::now() + timeout;
    bool result = done();
    while (!result && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        result = done();
    }
    stop = true;
    sender.join();
    return result;
}

// A front end's pair of connections: commands first, then events.
class ProtocolClient {
  public:
    // Opens the command connection, then the event connection.
    bool open(uint16_t port = 4444, milliseconds timeout = milliseconds(10000), int eventRecvBufSize = 0) {
        if (!command.connect(port, timeout)) return false;
        return event.connect(port, timeout, "127.0.0.1", eventRecvBufSize);
    }

    FrameConnection& cmd() { return command; }
    FrameConnection& evt() { return event; }

    // Sends one command frame on the command connection.
    bool send(std::string_view payload) { return command.sendFrame(payload); }
    // The next event payload.
    std::optional<std::string> nextEvent(milliseconds timeout) { return event.readFrame(timeout); }
    // Up to n event payloads within the timeout.
    std::vector<std::string> events(size_t n, milliseconds timeout) { return event.readFrames(n, timeout); }
    // The next reply payload on the command connection.
    std::optional<std::string> reply(milliseconds timeout) { return command.readFrame(timeout); }

    void close() {
        command.close();
        event.close();
    }

  private:
    FrameConnection command;
    FrameConnection event;
};

} // namespace ktltest
