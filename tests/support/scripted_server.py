#!/usr/bin/env python3
"""A scripted HTTPS peer for tests that need a server answering what the reference server never would.

routes.json maps "METHOD /path" to {"status": N, "headers": {...}, "body": "text"}; anything else is 404.
Prints the port it listens on (127.0.0.1) as its first line, then serves until killed.
"""
import http.server
import json
import ssl
import sys


def main():
    cert, key, routes_file = sys.argv[1:4]
    with open(routes_file, encoding="utf-8") as f:
        routes = json.load(f)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            route = routes.get(f"{self.command} {self.path}")
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            status = route["status"] if route else 404
            body = (route.get("body", "") if route else "").encode("utf-8")
            self.send_response(status)
            for name, value in (route.get("headers", {}) if route else {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_PUT = do_POST = do_DELETE = do_MOVE = answer

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
