"""HTTP/1.1 peer of the transport tests: Python's http.client on one kept-alive connection
(GET, HEAD, a chunked upload) and h11 reading the server's replies strictly (pipelined
requests, a chunked reply, an error reply, Expect: 100-continue). Usage:
  http_peer.py <port> <result file>
Writes a JSON object of what it saw; every wait is bounded."""
import http.client
import json
import socket
import sys

import h11

HOST = "127.0.0.1"
port = int(sys.argv[1])
result = {}


def client_keep_alive():
    connection = http.client.HTTPConnection(HOST, port, timeout=5)
    connection.request("GET", "/Echo?text=one")
    first = connection.getresponse()
    result["first"] = [first.status, first.read().decode()]
    sock = connection.sock
    connection.request("HEAD", "/Echo?text=four")
    head = connection.getresponse()
    head.read()
    result["head"] = [head.status, head.getheader("content-length")]
    body = iter([b'{"up":', b'"loaded"}'])
    connection.request("POST", "/body?tag=chunked", body=body, encode_chunked=True,
                       headers={"Content-Type": "application/json"})
    upload = connection.getresponse()
    result["upload"] = [upload.status, upload.read().decode()]
    result["same_socket"] = connection.sock is sock
    connection.close()


def read_reply(connection, sock, on_informational=None):
    reply = {"informational": [], "body": b"", "headers": {}}
    while True:
        event = connection.next_event()
        if event is h11.NEED_DATA:
            data = sock.recv(65536)
            connection.receive_data(data)
            if not data:
                break
        elif isinstance(event, h11.InformationalResponse):
            reply["informational"].append(event.status_code)
            if on_informational:
                on_informational()
        elif isinstance(event, h11.Response):
            reply["status"] = event.status_code
            reply["headers"] = {k.decode(): v.decode() for k, v in event.headers}
        elif isinstance(event, h11.Data):
            reply["body"] += event.data
        elif isinstance(event, h11.EndOfMessage):
            break
    reply["body"] = reply["body"].decode("latin-1")
    return reply


def h11_pipelined(targets):
    """Sends GETs of the targets in one write, then reads each reply strictly in turn."""
    sock = socket.create_connection((HOST, port), timeout=5)
    host = ("Host", "127.0.0.1:%d" % port)
    wire = b""
    for target in targets:
        writer = h11.Connection(our_role=h11.CLIENT)
        wire += writer.send(h11.Request(method="GET", target=target, headers=[host]))
        wire += writer.send(h11.EndOfMessage())
    sock.sendall(wire)
    connection = h11.Connection(our_role=h11.CLIENT)
    replies = []
    for index, target in enumerate(targets):
        if index > 0:
            connection.start_next_cycle()
        connection.send(h11.Request(method="GET", target=target, headers=[host]))
        connection.send(h11.EndOfMessage())
        replies.append(read_reply(connection, sock))
    sock.close()
    return replies


def h11_continue():
    """A body sent only once the server said 100 Continue."""
    sock = socket.create_connection((HOST, port), timeout=5)
    connection = h11.Connection(our_role=h11.CLIENT)
    body = b"[1,2]"
    sock.sendall(connection.send(h11.Request(method="POST", target="/body?tag=e", headers=[
        ("Host", "127.0.0.1:%d" % port), ("Expect", "100-continue"), ("Content-Type", "application/json"),
        ("Content-Length", str(len(body)))])))

    def send_body():
        sock.sendall(connection.send(h11.Data(data=body)) + connection.send(h11.EndOfMessage()))

    reply = read_reply(connection, sock, send_body)
    sock.close()
    return reply


def main():
    client_keep_alive()
    pipelined = h11_pipelined(["/Echo?text=p1", "/Streamed?size=40000&fail=false", "/Nope", "/Nothing"])
    result["pipelined"] = [[r.get("status"), len(r["body"]), r["headers"].get("transfer-encoding")]
                           for r in pipelined]
    result["p1"] = pipelined[0]["body"]
    continued = h11_continue()
    result["continued"] = [continued["informational"], continued.get("status"), continued["body"]]
    with open(sys.argv[2], "w") as out:
        json.dump(result, out)


try:
    main()
except Exception:  # the test reads what went wrong from the result file
    import traceback
    result["error"] = traceback.format_exc()
    with open(sys.argv[2], "w") as out:
        json.dump(result, out)
    sys.exit(1)
