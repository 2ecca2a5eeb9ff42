#!/usr/bin/env python3
"""Drives one encode through a running encserver.

Opens the command connection and the event connection (the server sends job events on the
second connection), submits "E E <command>", prints every event until the job's X event
arrives, then sends X to shut the server down. Exits with 0 when the job completed, 1 otherwise.
"""
import socket
import sys
import time


def send_frame(sock, payload):
    data = payload.encode()
    sock.sendall(b"%04d" % len(data) + data)


def recv_frame(sock, deadline):
    def recv_exact(n):
        buf = b""
        while len(buf) < n:
            sock.settimeout(max(0.1, deadline - time.time()))
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("server closed the connection")
            buf += chunk
        return buf
    length = int(recv_exact(4))
    return recv_exact(length).decode(errors="replace")


def main():
    if len(sys.argv) < 2:
        print("usage: encclient.py '<encode command>' [timeout seconds]", file=sys.stderr)
        return 2
    command = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0
    cmd = None
    for _ in range(100):
        try:
            cmd = socket.create_connection(("127.0.0.1", 4444), timeout=5)
            break
        except OSError:
            time.sleep(0.1)
    if cmd is None:
        print("encserver is not listening on port 4444", file=sys.stderr)
        return 2
    evt = socket.create_connection(("127.0.0.1", 4444), timeout=5)
    time.sleep(0.2)  # let the server register both sessions before the job starts
    send_frame(cmd, "E E " + command)
    deadline = time.time() + timeout
    result = 1
    try:
        while time.time() < deadline:
            event = recv_frame(evt, deadline)
            print("event: " + event)
            if event.startswith("X"):
                # "X", the job id, the error number, the completion message.
                result = int(event.split()[2])
                break
    except (ConnectionError, socket.timeout) as exc:
        print("no completion event: %s" % exc, file=sys.stderr)
    send_frame(cmd, "X")
    cmd.close()
    evt.close()
    if result != 0:
        print("job finished with error %d" % result, file=sys.stderr)
    return 0 if result == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
