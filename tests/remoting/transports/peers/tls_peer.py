"""TLS peer of the transport tests: HTTPS with and without client certificates and with
Basic credentials, ALPN offers, wss with a client certificate, and openssl s_client
offering single protocol versions. Usage:
  tls_peer.py <port> <result file> <folder>
The folder holds ca.pem and the client identities carol, mallory (the CA's, another
key) and stranger (carol's key, self-signed), each as <name>.pem and <name>.key.
Writes a JSON object of what it saw; every wait is bounded."""
import asyncio
import base64
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys

HOST = "127.0.0.1"
port = int(sys.argv[1])
folder = sys.argv[3]
ca = os.path.join(folder, "ca.pem")
result = {}


def context(identity=None, alpn=None):
    ctx = ssl.create_default_context(cafile=ca)
    if identity:
        ctx.load_cert_chain(os.path.join(folder, identity + ".pem"), os.path.join(folder, identity + ".key"))
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    return ctx


def get(path, identity=None, headers=None):
    connection = http.client.HTTPSConnection(HOST, port, context=context(identity), timeout=5)
    try:
        connection.request("GET", path, headers=headers or {})
        reply = connection.getresponse()
        body = reply.read().decode()
        return [reply.status, json.loads(body) if reply.status == 200 else body]
    except (ssl.SSLError, OSError) as error:
        return ["failed", str(error)]
    finally:
        connection.close()


def alpn(offer):
    with socket.create_connection((HOST, port), timeout=5) as raw:
        try:
            with context(alpn=offer).wrap_socket(raw, server_hostname=HOST) as tls:
                return ["selected", tls.selected_alpn_protocol()]
        except (ssl.SSLError, OSError) as error:
            return ["refused", type(error).__name__]


async def wss_call():
    import websockets
    async with websockets.connect("wss://%s:%d/" % (HOST, port), ssl=context("carol"), open_timeout=5,
                                  close_timeout=5) as ws:
        await ws.send('{"jsonrpc":"2.0","method":"WhoAmI","id":7}')
        return json.loads(await asyncio.wait_for(ws.recv(), 5))


def s_client(*options):
    command = ["openssl", "s_client", "-connect", "%s:%d" % (HOST, port), "-CAfile", ca, "-verify_return_error",
               "-brief"] + list(options)
    try:
        done = subprocess.run(command, input=b"", capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return ["timeout", ""]
    text = (done.stdout + done.stderr).decode(errors="replace")
    version = ""
    for line in text.splitlines():
        if line.startswith("Protocol version:"):
            version = line.split(":", 1)[1].strip()
    return [done.returncode, version]


def main():
    result["anonymous"] = get("/WhoAmI")[0]
    result["carol"] = get("/WhoAmI", "carol")
    result["mallory"] = get("/WhoAmI", "mallory")[0]
    result["stranger"] = get("/WhoAmI", "stranger")[0]
    basic = base64.b64encode(b"alice:se:cret").decode()
    result["alice"] = get("/WhoAmI", headers={"Authorization": "Basic " + basic})
    result["alpn_h2"] = alpn(["h2"])
    result["alpn_both"] = alpn(["h2", "http/1.1"])
    result["wss"] = asyncio.run(wss_call())
    result["tls1_1"] = s_client("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0")
    result["tls1_2"] = s_client("-tls1_2")
    result["tls1_3"] = s_client("-tls1_3")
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
