"""A TLS server that speaks at most the given version, for the remoting client's TLS
floor. Usage: tls_server.py <1.1|1.2> <certificate pem> <key pem> <port file> <result file>
Listens on an ephemeral port of 127.0.0.1 (written to the port file), takes one
connection and writes {"handshake": bool, "version" or "error"} to the result file."""
import json
import os
import socket
import ssl
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)


def main():
    version, certificate, key, port_file, result_file = sys.argv[1:6]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    if version == "1.1":
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(20)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    conn, _ = server.accept()
    conn.settimeout(5)
    result = {}
    try:
        tls = context.wrap_socket(conn, server_side=True)
        result = {"handshake": True, "version": tls.version()}
        tls.close()
    except (ssl.SSLError, OSError) as error:
        result = {"handshake": False, "error": str(error)}
    with open(result_file, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
