"""WebSocket peer of the transport tests: the websockets library (handshake with the
"wamp" subprotocol, a call, a fragmented message, ping and pong, a private close code,
and wss when a CA file is given) and wsproto (a message that is not UTF-8 and close
codes that may not be sent, each answered with a protocol error). Usage:
  ws_peer.py <port> <result file> [<CA file>]
Writes a JSON object of what it saw; every wait is bounded."""
import asyncio
import json
import os
import socket
import ssl
import struct
import sys

import websockets
import wsproto
import wsproto.events

HOST = "127.0.0.1"
port = int(sys.argv[1])
result = {}


async def with_websockets(url, context=None):
    seen = {}
    async with websockets.connect(url, subprotocols=["wamp"], ssl=context, open_timeout=5,
                                  close_timeout=5) as ws:
        seen["subprotocol"] = ws.subprotocol
        seen["welcome"] = json.loads(await asyncio.wait_for(ws.recv(), 5))
        await ws.send('[2,"c1","Add",1,2]')
        seen["call"] = json.loads(await asyncio.wait_for(ws.recv(), 5))
        # One message in three fragments.
        await ws.send(['[2,"c2",', '"Echo",', '"pieces"]'])
        seen["fragments"] = json.loads(await asyncio.wait_for(ws.recv(), 5))
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 5)
        seen["pong"] = True
        await ws.close(code=4001, reason="done")
        seen["close"] = [ws.close_code, ws.close_reason]
    return seen


def raw_frame(opcode, payload):
    """A masked client frame with FIN, written by hand so that any payload can be sent."""
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def with_wsproto(payload_frame):
    """Upgrades with wsproto, sends one hand-made frame and returns the server's close code."""
    sock = socket.create_connection((HOST, port), timeout=5)
    connection = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
    sock.sendall(connection.send(wsproto.events.Request(host="127.0.0.1:%d" % port, target="/")))
    code = None
    accepted = False
    while code is None:
        data = sock.recv(65536)
        connection.receive_data(data or None)
        if not data:
            break
        for event in connection.events():
            if isinstance(event, wsproto.events.AcceptConnection):
                accepted = True
                sock.sendall(payload_frame)
            elif isinstance(event, wsproto.events.CloseConnection):
                code = event.code
    sock.close()
    return [accepted, code]


def main():
    result["plain"] = asyncio.run(with_websockets("ws://%s:%d/" % (HOST, port)))
    result["not_utf8"] = with_wsproto(raw_frame(0x1, b"\xc3\x28"))
    result["close_1005"] = with_wsproto(raw_frame(0x8, struct.pack("!H", 1005)))
    result["close_999"] = with_wsproto(raw_frame(0x8, struct.pack("!H", 999)))
    if len(sys.argv) > 3:
        context = ssl.create_default_context(cafile=sys.argv[3])
        result["secure"] = asyncio.run(with_websockets("wss://%s:%d/" % (HOST, port), context))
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
