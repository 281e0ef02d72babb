"""A WebSocket server that answers the remoting client's upgrade with crafted bytes.
Usage: crafted_server.py <mode> <port file> <result file>
Listens on an ephemeral port of 127.0.0.1 (written to the port file), serves one
connection and writes {"request": the upgrade head, "close": the close code the
client sent or null} to the result file. Every wait is bounded."""
import base64
import hashlib
import json
import socket
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def frame(opcode, payload, mask=None, fin=True):
    first = (0x80 if fin else 0) | opcode
    length = len(payload)
    if length < 126:
        head = bytes([first, (0x80 if mask else 0) | length])
    elif length < 65536:
        head = bytes([first, (0x80 if mask else 0) | 126]) + struct.pack(">H", length)
    else:
        head = bytes([first, (0x80 if mask else 0) | 127]) + struct.pack(">Q", length)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data.decode("latin-1")


def read_close(conn):
    data = b""
    try:
        while True:
            piece = conn.recv(4096)
            if not piece:
                break
            data += piece
            while len(data) >= 2:
                length = data[1] & 0x7F
                masked = data[1] & 0x80
                start = 2 + (4 if masked else 0)
                if len(data) < start + length:
                    break
                payload = data[start:start + length]
                if masked:
                    payload = bytes(b ^ data[2 + i % 4] for i, b in enumerate(payload))
                if data[0] & 0x0F == 8:
                    return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                data = data[start + length:]
    except OSError:  # a time-out, or a client that reset the connection
        pass
    return None


def main():
    mode, port_file, result_file = sys.argv[1], sys.argv[2], sys.argv[3]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(20)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    conn, _ = server.accept()
    conn.settimeout(5)
    head = read_head(conn)
    key = ""
    for line in head.split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    good = accept_value(key)
    ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    answers = {
        "wrong-accept": ok + "Sec-WebSocket-Accept: AAAA" + good[4:] + "\r\n\r\n",
        "wrong-status": ok.replace("Switching Protocols", "Switching protocols now") +
                        "Sec-WebSocket-Accept: " + good + "\r\n\r\n",
        "keep-alive": ok.replace("Connection: Upgrade", "Connection: keep-alive, Upgrade") +
                      "Sec-WebSocket-Accept: " + good + "\r\n\r\n",
        "no-protocol": ok + "Sec-WebSocket-Accept: " + good + "\r\n\r\n",
        "long-head": "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + "a" * 4200,
    }
    close = None
    if mode in answers:
        conn.sendall(answers[mode].encode())
        close = read_close(conn)
    else:
        conn.sendall((ok + "Sec-WebSocket-Accept: " + good + "\r\n\r\n").encode())
        if mode == "masked":
            conn.sendall(frame(1, b"[3,\"#1\",1]", mask=b"\x01\x02\x03\x04"))
        elif mode == "oversized":
            conn.sendall(frame(1, b"x" * 300))
        elif mode == "reserved":
            conn.sendall(bytes([0xC1, 1]) + b"x")
        elif mode == "not-json":
            conn.sendall(frame(1, b"{not json"))
        close = read_close(conn)
    with open(result_file, "w") as f:
        json.dump({"request": head, "close": close}, f)
    conn.close()


if __name__ == "__main__":
    main()
