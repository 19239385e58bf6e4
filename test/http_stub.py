#!/usr/bin/env python3
"""A tiny HTTP/1.1 server on 127.0.0.1 for the tests of the HTTP layer.

Prints its port on the first line, then serves until killed:
  /echo           the request as JSON: method, path, headers, body
  /status/N       status N, body "status N"
  /slow?ms=N      waits N ms, then 200
  /close          drops the connection without an answer
  /cookie         sets a quoted cookie value and a plain one
  /dup            two X-Dup headers, "one" then "two"
  /redirect?to=U  302 to U
"""

import json
import socketserver
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            doc = {"method": self.command, "path": self.path,
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": body.decode("utf-8", "replace")}
            self.answer(200, json.dumps(doc).encode())
        elif url.path.startswith("/status/"):
            n = int(url.path.rsplit("/", 1)[1])
            self.answer(n, f"status {n}".encode())
        elif url.path == "/slow":
            time.sleep(int(query.get("ms", "1000")) / 1000)
            self.answer(200, b"slow")
        elif url.path == "/close":
            self.close_connection = True
        elif url.path == "/cookie":
            self.answer(200, b"{}", [("Set-Cookie", 'q="v=2:t=a/b+c=="; Path=/'),
                                     ("Set-Cookie", "plain=1; Path=/")])
        elif url.path == "/dup":
            self.answer(200, b"", [("X-Dup", "one"), ("X-Dup", "two")])
        elif url.path == "/redirect":
            self.answer(302, b"moved", [("Location", query.get("to", "/"))])
        else:
            self.answer(404, b"no")

    do_GET = do_POST = do_PUT = serve


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # HTTPServer's own looks the host name up, which can stall without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
