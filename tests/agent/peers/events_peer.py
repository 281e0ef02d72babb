"""Event peer of the agent tests: connects to the agent over wss with the websockets
library, authenticated as "vell" with a one-time token, subscribes to the agent's
resource events, tells the test it is ready and collects events. Usage:
  events_peer.py <port> <token> <certificate file> <ready file> <result file> <count>
Writes {"events": [...]} once <count> events have arrived, or {"error": ...}; every
wait is bounded."""
import asyncio
import base64
import json
import ssl
import sys

import websockets

port, token, certificate, ready, out, count = sys.argv[1:7]
count = int(count)


async def collect():
    context = ssl.create_default_context(cafile=certificate)
    credentials = base64.b64encode(("vell:" + token).encode()).decode()
    async with websockets.connect("wss://127.0.0.1:%s/" % port, subprotocols=["wamp"], ssl=context,
                                  extra_headers={"Authorization": "Basic " + credentials},
                                  open_timeout=10, close_timeout=5) as ws:
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if welcome[0] != 0:
            raise RuntimeError("no welcome: %r" % welcome)
        await ws.send(json.dumps([5, "AgentResourceEvent"]))
        # A call after the subscription: its answer shows the subscription is in place.
        await ws.send(json.dumps([2, "c1", "GET /agent/requests"]))
        while True:
            message = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if message[0] == 3:
                break
        with open(ready, "w") as marker:
            marker.write("ready")
        events = []
        while len(events) < count:
            message = json.loads(await asyncio.wait_for(ws.recv(), 20))
            if message[0] == 8:
                events.append({"topic": message[1], "event": message[2]})
        return events


def main():
    try:
        result = {"events": asyncio.run(collect())}
        code = 0
    except Exception as error:  # reported to the test, which prints it
        result = {"error": "%s: %s" % (type(error).__name__, error)}
        code = 1
    with open(out, "w") as handle:
        json.dump(result, handle)
    sys.exit(code)


main()
