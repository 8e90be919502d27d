#!/usr/bin/env python3
"""HTTPS file server for the updater tests: serves ROOT with the test CA's server certificate on a free
loopback port, writes the port to PORTFILE once listening, and appends "path<TAB>user-agent" per request to
ROOT/../requests.log. GET /endless answers 200 with a body that never ends (no length), for the size caps."""
import http.server
import os
import ssl
import sys

root, cert, key, portfile = sys.argv[1:5]
log_path = os.path.join(os.path.dirname(os.path.abspath(root)), "requests.log")


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        with open(log_path, "a") as f:
            f.write(f"{self.path}\t{self.headers.get('User-Agent', '')}\n")
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
        return super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
