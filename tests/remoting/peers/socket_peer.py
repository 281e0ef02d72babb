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


AUTH = b"#auth vell secret\n"


def fill_cap(port, count):
    """Fills the server with `count` connections, all but the first authenticated."""
    held = []
    answered = 0
    for i in range(count):
        s = connect(port)
        s.sendall((AUTH if i > 0 else b"") + b"Add 1 2\n")
        if read_line(s) == "3\n":
            answered += 1
        held.append(s)
    # The one connection that never authenticated gives way to a new one at once.
    extra = connect(port)
    extra.sendall(AUTH + b"Add 2 2\n")
    early = read_line(extra)
    _, gave_way = read_to_end(held[0], timeout=3)
    # Every connection has authenticated now: the next one waits in the backlog until
    # one of them ends.
    waiting = connect(port)
    waiting.sendall(b"Add 3 3\n")
    backlog = read_line(waiting, timeout=0.5)
    held.pop(1).close()
    late = read_line(waiting, timeout=5)
    return {"answered": answered, "early": early, "gave_way": gave_way, "backlog": backlog, "late": late}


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
