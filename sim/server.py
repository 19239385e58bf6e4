"""The HTTP side: connections, the log, faults, and the dispatch of each request
to the service that owns its path."""

import json
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from findmy import FMIP, FindMy
from identity import Identity
from reply import Reply
from setup_service import Setup
from state import AUTH


def routes(*services):
    """(method, path) -> (service class, name of its method)."""
    return {key: (service, name) for service in services for key, name in service.ROUTES.items()}


# Find My lives on a host of its own, as on the real service, so a client
# pays for its own connection there; so does the setup service of iCloud in
# China mainland (the identity service is the same for both).
ROUTES = {"main": routes(Identity, Setup), "findme": routes(FindMy), "cn": routes(Setup)}


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "w", encoding="utf-8") if path else None
        self.connections = 0

    def next_connection(self, server):
        with self.lock:
            self.connections += 1
            n = self.connections
        self.write({"event": "connect", "conn": n, "server": server})
        return n

    def write(self, event):
        if not self.file:
            return
        with self.lock:
            self.file.write(json.dumps(event, ensure_ascii=False) + "\n")
            self.file.flush()


def encoded(body):
    """A reply's body as sent: nothing, text or bytes as they are, anything
    else as JSON."""
    if body is None:
        return b""
    if isinstance(body, str):
        return body.encode("utf-8")
    if isinstance(body, bytes):
        return body
    return json.dumps(body, ensure_ascii=False).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    """One connection. The services see it as the request: headers, query,
    body, cookies and the URLs of both ports."""

    protocol_version = "HTTP/1.1"
    server_version = "icloud-sim"
    timeout = 120  # idle keep-alive connections are dropped after this

    def setup(self):
        super().setup()
        self.conn = self.server.connection_number(self.request)

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def serve(self, method):
        if not self.read_request(method):
            return
        if self.answer_fault(method):
            return
        reply = self.route(method)
        self.send(method, reply.status, encoded(reply.body), reply.headers + self.extra_headers)

    def read_request(self, method):
        """Reads the path, query and body; False when the body's framing is
        bad (answered 400, and the connection ends)."""
        self.state = self.server.state
        self.extra_headers = []
        url = urllib.parse.urlsplit(self.path)
        self.route_path = url.path
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            self.raw_body = self.read_body()
        except ValueError:
            self.logged_body = None
            self.close_connection = True  # the framing is lost
            self.send(method, 400, b'{"error": "bad request body"}', [("Connection", "close")])
            return False
        self.logged_body = None
        if self.route_path.startswith(FMIP) and method == "POST":
            self.logged_body = self.try_json()
        # Which number a text went to, and which a code was verified for.
        if self.route_path.startswith(AUTH + "/verify/phone"):
            self.logged_body = self.try_json()
        return True

    def answer_fault(self, method):
        """Plays the state's fault for this path, if any: a delay, then a
        dropped connection or a fixed answer. True when it answered."""
        fault = self.state.take_fault(self.route_path)
        if not fault:
            return False
        if fault.delay_ms:
            time.sleep(fault.delay_ms / 1000)
        self.extra_headers = self.cookie_flood(fault.set_cookies)
        if fault.close:
            self.log_request_event(method, 0)
            self.close_connection = True
            return True
        if fault.status is not None:
            self.send(method, int(fault.status), encoded(fault.body), self.extra_headers)
            return True
        return False

    def cookie_flood(self, count):
        """`count` session cookies of about 4 KB each, named anew on every
        answer, for a path no request uses (so none is ever sent back)."""
        headers = []
        for _ in range(count):
            n = self.state.next_cookie()
            headers.append(("Set-Cookie", f"Flood{n}={'x' * 4000}; Path=/flood"))
        return headers

    def route(self, method):
        """The answer of the service that owns the path on this server."""
        try:
            table = ROUTES[self.server.role]
            route = table.get((method, self.route_path))
            if route is None:
                known = any(p == self.route_path for _, p in table)
                raise Reply(405 if known else 404, {"error": "no such endpoint"})
            service, name = route
            result = getattr(service(self), name)()
            return result if isinstance(result, Reply) else Reply(200, result)
        except Reply as r:
            return r
        except Exception:  # a fault of the simulator itself: say so, keep serving
            traceback.print_exc()
            return Reply(500, {"error": "simulator fault"})

    def send(self, method, status, data, headers):
        # Logged before the answer goes out, so whoever got the answer finds it logged.
        self.log_request_event(method, status)
        self.send_response(status)
        if data and not any(name.lower() == "content-type" for name, _ in headers):
            try:
                json.loads(data)
                ctype = "application/json;charset=UTF-8"
            # A body nested deeper than Python reads (a fault's) is sent all the same.
            except (ValueError, RecursionError):
                ctype = "text/plain;charset=UTF-8"
            self.send_header("Content-Type", ctype)
        if status != 204 and not (100 <= status < 200):
            self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if data and status != 204:
            self.wfile.write(data)
        self.wfile.flush()

    def log_request_event(self, method, status):
        event = {"event": "request", "conn": self.conn, "method": method,
                 "path": self.route_path, "status": status}
        if self.query:
            event["query"] = self.query
        if self.logged_body is not None:
            event["body"] = self.logged_body
        self.server.log.write(event)

    def try_json(self):
        if not self.raw_body:
            return None
        try:
            return json.loads(self.raw_body)
        except ValueError:
            return self.raw_body.decode("utf-8", "replace")

    def json_body(self, on_error):
        try:
            body = json.loads(self.raw_body or b"null")
        except ValueError:
            raise on_error
        if not isinstance(body, dict):
            raise on_error
        return body

    def cookies(self):
        jar = {}
        for header in self.headers.get_all("Cookie") or []:
            for pair in header.split(";"):
                name, eq, value = pair.strip().partition("=")
                if eq:
                    jar[name] = value  # byte for byte: quotes stay
        return jar

    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def findme_url(self):
        return f"http://127.0.0.1:{self.server.findme_port()}"


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # idle keep-alive connections must not hold up exit

    def __init__(self, port, state, log, role="main", findme=None):
        self.state = state
        self.log = log
        self.role = role
        self.numbers = {}
        self.numbers_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), Handler)
        # The main server brings the Find My server and the China setup
        # server along (any free ports); both setup servers point at the one
        # Find My server.
        self.findme = findme
        self.others = []
        if role == "main":
            self.findme = Server(0, state, log, "findme")
            self.cn = Server(0, state, log, "cn", self.findme)
            self.others = [self.findme, self.cn]

    def findme_port(self):
        return (self.findme or self).server_address[1]

    def cn_port(self):
        return self.cn.server_address[1]

    def serve_forever(self, poll_interval=0.5):
        for other in self.others:
            threading.Thread(target=other.serve_forever,
                             kwargs={"poll_interval": poll_interval}, daemon=True).start()
        super().serve_forever(poll_interval)

    def shutdown(self):
        for other in self.others:
            other.shutdown()
        super().shutdown()

    def server_close(self):
        for other in self.others:
            other.server_close()
        super().server_close()

    def process_request(self, request, client_address):
        # Numbered and logged here, in accept order, before the connection's
        # own thread starts.
        n = self.log.next_connection(self.role)
        with self.numbers_lock:
            self.numbers[id(request)] = n
        super().process_request(request, client_address)

    def connection_number(self, request):
        with self.numbers_lock:
            return self.numbers.pop(id(request))

