"""Plain-socket peer of the remoting server tests: fills the connection cap, sends junk,
trickles a request byte by byte and half-closes after a request. Usage:
  socket_peer.py <mode> <port> <result file> [connections]
Writes a JSON object of what it saw to the result file; every wait is bounded."""
import json
import socket
import sys
import time

HOST = "127.0.0.1"


def connect(port):
    s = socket.create_connection((HOST, port), timeout=5)
    s.settimeout(5)
    return s


def read_line(s, timeout=5):
    s.settimeout(timeout)
    data = b""
    try:
        while not data.endswith(b"\n"):
            piece = s.recv(4096)
            if not piece:
                break
            data += piece
    except socket.timeout:
        pass
    return data.decode("utf-8", "replace")


def read_to_end(s, timeout=5):
    s.settimeout(timeout)
    data = b""
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            piece = s.recv(4096)
            if not piece:
                return data, True
            data += piece
    except (socket.timeout, ConnectionResetError):
        pass
    return data, False


def still_open(s):
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    finally:
        s.setblocking(True)


def fill_cap(port, count):
    held = []
    answered = 0
    for _ in range(count):
        s = connect(port)
        s.sendall(b"Add 1 2\n")
        if read_line(s) == "3\n":
            answered += 1
        held.append(s)
    extra = connect(port)  # the kernel takes it into the backlog; the server does not yet
    extra.sendall(b"Add 2 2\n")
    early = read_line(extra, timeout=0.5)
    held.pop(0).close()
    late = read_line(extra, timeout=5)
    return {"answered": answered, "early": early, "late": late}


def junk(port):
    s = connect(port)
    s.sendall(bytes(range(0x80, 0x90)) + b"\x00" * 4079)
    time.sleep(0.3)
    open_before = still_open(s)
    s.sendall(b"\x00")
    _, closed = read_to_end(s)
    return {"open_after_4095": open_before, "closed": closed}


def trickle(port):
    s = connect(port)
    for byte in b"Echo \"slow\"\n":
        s.sendall(bytes([byte]))
        time.sleep(0.01)
    return {"reply": read_line(s)}


def half_close(port):
    s = connect(port)
    s.sendall(b"Add 1 2\n")
    s.shutdown(socket.SHUT_WR)
    data, closed = read_to_end(s)
    return {"received": data.decode("utf-8", "replace"), "closed": closed}


def main():
    mode, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "cap":
        result = fill_cap(port, int(sys.argv[4]))
    elif mode == "junk":
        result = junk(port)
    elif mode == "trickle":
        result = trickle(port)
    else:
        result = half_close(port)
    with open(out, "w") as f:
        json.dump(result, f)


main()
