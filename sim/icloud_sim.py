#!/usr/bin/env python3
"""Local stand-in for the iCloud web services that Pingolo talks to.

Serves the identity service (SRP sign-in, two-factor code, trust), the setup
service (accountLogin, validate, legacy two-step) and Find My (device list,
playSound) over plain HTTP on 127.0.0.1, from a JSON state file. Standard
library only.

    python3 sim/icloud_sim.py --state STATE.json [--port N] [--log LOG.jsonl]

Once it accepts connections it prints the port alone on the first line of
standard output; it runs until killed. See sim/README.md for the state file,
the log and the faults.
"""

import argparse
import base64
import email.utils
import hashlib
import hmac
import json
import secrets
import signal
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WIDGET_KEY = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d"
AUTH = "/appleauth/auth"
SETUP = "/setup/ws/1"
FMIP = "/fmipservice/client/web"
DEFAULT_ITERATIONS = 20403
DEFAULT_SESSION_SECONDS = 3600
COUNTRY = "DEU"

# ---------------------------------------------------------------------------
# SRP-6a (RFC 5054 groups). Everything takes the hash and the group as
# parameters so the self-test can run the RFC's own vectors (SHA-1, 1024 bits,
# username in x) through the very code that checks Pingolo's proofs.

N_1024 = int(
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF74"
    "96EA81D3383B4813D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6"
    "CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC68EDBC3C05726CC02FD4CBF4"
    "976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3", 16)
N_2048 = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CB"
    "B4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0"
    "CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740A"
    "DBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481"
    "F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDB"
    "F52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C382"
    "71AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F"
    "9E4AFF73", 16)
G = 2


class Group:
    def __init__(self, N, g, hash_name):
        self.N = N
        self.g = g
        self.hash_name = hash_name
        self.length = (N.bit_length() + 7) // 8

    def H(self, *parts):
        h = hashlib.new(self.hash_name)
        for p in parts:
            h.update(p)
        return h.digest()

    def pad(self, v):
        return v.to_bytes(self.length, "big")


APPLE = Group(N_2048, G, "sha256")
RFC5054_TEST = Group(N_1024, G, "sha1")


def to_bytes(v):
    """Minimal big-endian form (no leading zero bytes)."""
    return v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")


def to_int(b):
    return int.from_bytes(b, "big")


def srp_k(grp):
    return to_int(grp.H(to_bytes(grp.N), grp.pad(grp.g)))


def srp_x(grp, salt, identity, password):
    # RFC 5054: H(s | H(I | ":" | P)). The service leaves the identity out,
    # which is the same formula with I empty.
    return to_int(grp.H(salt, grp.H(identity, b":", password)))


def srp_verifier(grp, x):
    return pow(grp.g, x, grp.N)


def srp_server_public(grp, v, b):
    return (srp_k(grp) * v + pow(grp.g, b, grp.N)) % grp.N


def srp_u(grp, A, B):
    return to_int(grp.H(grp.pad(A), grp.pad(B)))


def srp_server_secret(grp, A, v, u, b):
    return pow(A * pow(v, u, grp.N) % grp.N, b, grp.N)


def srp_client_secret(grp, B, x, a, u):
    base = (B - srp_k(grp) * pow(grp.g, x, grp.N)) % grp.N
    return pow(base, a + u * x, grp.N)


def srp_m1(grp, identity, salt, A, B, K):
    hn = grp.H(to_bytes(grp.N))
    hg = grp.H(grp.pad(grp.g))  # the service pads g here, unlike RFC 2945
    xor = bytes(p ^ q for p, q in zip(hn, hg))
    return grp.H(xor, grp.H(identity), salt, to_bytes(A), to_bytes(B), K)


def srp_m2(grp, A, M1, K):
    return grp.H(to_bytes(A), M1, K)


def srp_proofs_match(identity, salt, v, A, b, B, m1, m2):
    """The server's check of a client's m1 and m2 in the service's variant:
    K = H(bytes(S)), A and B minimal in M1 and M2, padded in u."""
    u = srp_u(APPLE, A, B)
    if u == 0:
        return False
    K = APPLE.H(to_bytes(srp_server_secret(APPLE, A, v, u, b)))
    M1 = srp_m1(APPLE, identity, salt, A, B, K)
    return hmac.compare_digest(m1, M1) and hmac.compare_digest(m2, srp_m2(APPLE, A, M1, K))


def srp_password(password, salt, iterations, protocol):
    """The password as SRP sees it: PBKDF2 over the SHA-256 of the password
    (s2k), or over its lowercase hex text (s2k_fo)."""
    h = hashlib.sha256(password.encode("utf-8")).digest()
    if protocol == "s2k_fo":
        h = h.hex().encode("ascii")
    return hashlib.pbkdf2_hmac("sha256", h, salt, iterations, 32)


# ---------------------------------------------------------------------------
# State


def rand_token(nbytes=24):
    return secrets.token_urlsafe(nbytes)


class Account:
    def __init__(self, rec):
        self.apple_id = str(rec["apple_id"])
        self.password = str(rec["password"])
        self.protocol = rec.get("protocol", "s2k")
        if self.protocol not in ("s2k", "s2k_fo"):
            raise ValueError(f"{self.apple_id}: protocol must be s2k or s2k_fo")
        self.dsid = str(rec.get("dsid", secrets.randbelow(10**10) + 10**10))
        self.verification = rec.get("verification", "two_factor")
        if self.verification not in ("none", "two_factor", "two_step"):
            raise ValueError(f"{self.apple_id}: verification must be none, two_factor or two_step")
        self.code = str(rec.get("code", "123456"))
        self.trusted_devices = list(rec.get("trusted_devices", []))
        self.devices = list(rec.get("devices", []))
        self.user_info = rec.get("user_info")
        self.first_name = rec.get("first_name", "Anna")
        self.last_name = rec.get("last_name", "Muster")
        if "salt" in rec:
            self.salt = base64.b64decode(rec["salt"], validate=True)
        else:
            self.salt = secrets.token_bytes(16)
        self.iterations = int(rec.get("iterations", DEFAULT_ITERATIONS))
        self.verify_status = int(rec.get("verify_status", 409))
        if self.verify_status not in (204, 409):
            raise ValueError(f"{self.apple_id}: verify_status must be 204 or 409")
        self.family_loading_rounds = int(rec.get("family_loading_rounds", 0))
        p = srp_password(self.password, self.salt, self.iterations, self.protocol)
        self.verifier = srp_verifier(APPLE, srp_x(APPLE, self.salt, b"", p))
        self.trust_tokens = set()
        self.hsa_trust_cookies = set()

    @property
    def hsa_version(self):
        return {"none": 0, "two_step": 1, "two_factor": 2}[self.verification]


class Fault:
    def __init__(self, rec):
        self.path = rec["path"]
        self.status = rec.get("status")
        self.body = rec.get("body", "")
        self.delay_ms = int(rec.get("delay_ms", 0) or 0)
        self.close = bool(rec.get("close", False))
        self.left = rec.get("times")  # None: every matching request
        self.after = int(rec.get("after", 0) or 0)  # matching requests that pass untouched first


class State:
    def __init__(self, doc):
        self.lock = threading.Lock()
        self.accounts = [Account(a) for a in doc.get("accounts", [])]
        self.session_seconds = float(doc.get("session_seconds", DEFAULT_SESSION_SECONDS))
        self.faults = [Fault(f) for f in doc.get("faults", [])]
        self.handshakes = {}      # c -> pending SRP exchange
        self.id_sessions = {}     # X-Apple-ID-Session-Id -> sign-in state
        self.session_tokens = {}  # X-Apple-Session-Token -> (account, issued)
        self.web_sessions = {}    # X-APPLE-WEBAUTH-TOKEN value -> web session

    def account_by_name(self, name):
        for a in self.accounts:
            if a.apple_id.lower() == name.lower():
                return a
        return None

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if f.path == path and (f.left is None or f.left > 0):
                    if f.after > 0:
                        f.after -= 1
                        return None
                    if f.left is not None:
                        f.left -= 1
                    return f
        return None

    def fresh(self, issued):
        return time.monotonic() - issued <= self.session_seconds


# ---------------------------------------------------------------------------
# HTTP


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


class Reply(Exception):
    """Ends a request with the given answer."""

    def __init__(self, status, body=None, headers=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = headers or []


def service_errors(code, message):
    return {"serviceErrors": [{"code": code, "message": message, "suppressDismissal": False}]}


def http_date(seconds_from_now):
    return email.utils.formatdate(time.time() + seconds_from_now, usegmt=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "icloud-sim"
    timeout = 120  # idle keep-alive connections are dropped after this

    # -- plumbing --------------------------------------------------------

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
        self.state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        self.route_path = url.path
        self.query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            self.raw_body = self.read_body()
        except ValueError:
            self.logged_body = None
            self.close_connection = True  # the framing is lost
            self.send(method, 400, b'{"error": "bad request body"}', [("Connection", "close")])
            return
        self.logged_body = None
        if self.route_path.startswith(FMIP) and method == "POST":
            self.logged_body = self.try_json()
        fault = self.state.take_fault(self.route_path)
        if fault:
            if fault.delay_ms:
                time.sleep(fault.delay_ms / 1000)
            if fault.close:
                self.log_request_event(method, 0)
                self.close_connection = True
                return
            if fault.status is not None:
                body = fault.body
                if not isinstance(body, str):
                    body = json.dumps(body)
                self.send(method, int(fault.status), body.encode("utf-8"), [])
                return
        try:
            routes = FINDME_ROUTES if self.server.role == "findme" else MAIN_ROUTES
            handler = routes.get((method, self.route_path))
            if handler is None:
                known = any(p == self.route_path for _, p in routes)
                raise Reply(405 if known else 404, {"error": "no such endpoint"})
            result = handler(self)
            reply = result if isinstance(result, Reply) else Reply(200, result)
        except Reply as r:
            reply = r
        except Exception:  # a fault of the simulator itself: say so, keep serving
            traceback.print_exc()
            reply = Reply(500, {"error": "simulator fault"})
        body = reply.body
        if body is None:
            data = b""
        elif isinstance(body, (bytes, str)):
            data = body.encode("utf-8") if isinstance(body, str) else body
        else:
            data = json.dumps(body, ensure_ascii=False).encode("utf-8")
        self.send(method, reply.status, data, reply.headers)

    def send(self, method, status, data, headers):
        # Logged before the answer goes out, so whoever got the answer finds it logged.
        self.log_request_event(method, status)
        self.send_response(status)
        if data:
            try:
                json.loads(data)
                ctype = "application/json;charset=UTF-8"
            except ValueError:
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

    # -- identity service ------------------------------------------------

    def check_widget(self):
        if (self.headers.get("X-Apple-Widget-Key") != WIDGET_KEY
                or self.headers.get("X-Apple-OAuth-Client-Id") != WIDGET_KEY):
            raise Reply(401, service_errors("-20001", "Missing or wrong widget key or client id"))

    def id_headers(self, sess_id, sess):
        """Every identity answer hands out a new scnt; only the newest counts."""
        sess["scnt"] = rand_token(18)
        return [("X-Apple-ID-Session-Id", sess_id), ("scnt", sess["scnt"])]

    def id_session(self, second_factor=True):
        """The sign-in that a verify/trust request continues; needs the newest scnt.
        The second-factor steps refuse headers the web app does not send there."""
        self.check_widget()
        if second_factor and self.headers.get("X-Apple-Auth-Attributes") is not None:
            raise Reply(400, service_errors("-20000", "Unexpected X-Apple-Auth-Attributes"))
        sess_id = self.headers.get("X-Apple-ID-Session-Id")
        sess = self.state.id_sessions.get(sess_id) if sess_id else None
        # Only a sign-in whose password proof passed may go on to the code.
        if sess is None or not sess["signed_in"]:
            raise Reply(401, service_errors("-20101", "Unknown or missing X-Apple-ID-Session-Id"))
        scnt = self.headers.get("scnt")
        if not scnt:
            raise Reply(401, service_errors("-20101", "Missing scnt"),
                        self.id_headers(sess_id, sess))
        if scnt != sess["scnt"]:
            raise Reply(403, service_errors("-20102", "Stale scnt"), self.id_headers(sess_id, sess))
        return sess_id, sess

    def signin_init(self):
        self.check_widget()
        bad = Reply(400, service_errors("-20000", "Malformed sign-in request"))
        body = self.json_body(bad)
        name = body.get("accountName")
        protocols = body.get("protocols")
        try:
            A = to_int(base64.b64decode(body.get("a", ""), validate=True))
        except (ValueError, TypeError):
            raise bad
        if not isinstance(name, str) or not isinstance(protocols, list) or A % APPLE.N == 0:
            raise bad
        with self.state.lock:
            account = self.state.account_by_name(name)
            if account is not None and account.protocol not in protocols:
                raise bad
            # An unknown account gets a plausible answer too and fails at complete.
            salt = account.salt if account else secrets.token_bytes(16)
            iterations = account.iterations if account else DEFAULT_ITERATIONS
            protocol = account.protocol if account else "s2k"
            v = account.verifier if account else secrets.randbits(2040)
            while True:
                b = secrets.randbits(256)
                B = srp_server_public(APPLE, v, b)
                # Whether the service hashes a B with a leading zero byte
                # minimal or padded is not known; a full-length B never asks.
                if B.bit_length() > 8 * (APPLE.length - 1):
                    break
            c = f"d-{secrets.randbelow(10**3)}-{rand_token(12)}:RNO"
            sess_id = rand_token(24)
            sess = {"account": account, "scnt": "", "signed_in": False, "delivered": False,
                    "verified": False}
            self.state.id_sessions[sess_id] = sess
            self.state.handshakes[c] = {"account": account, "name": name, "A": A, "b": b,
                                        "B": B, "v": v, "salt": salt, "sess_id": sess_id}
            headers = self.id_headers(sess_id, sess) + [("X-Apple-Auth-Attributes",
                                                         rand_token(24))]
        return Reply(200, {"iteration": iterations,
                           "salt": base64.b64encode(salt).decode(),
                           "protocol": protocol,
                           "b": base64.b64encode(APPLE.pad(B)).decode(),
                           "c": c}, headers)

    def signin_complete(self):
        self.check_widget()
        bad = Reply(400, service_errors("-20000", "Malformed sign-in request"))
        wrong = Reply(401, service_errors(
            "-20101", "Enter the email or phone number and password for your Apple Account."))
        body = self.json_body(bad)
        trust_tokens = body.get("trustTokens", [])
        if not isinstance(trust_tokens, list):
            raise bad
        with self.state.lock:
            hs = self.state.handshakes.pop(body.get("c"), None)
        if hs is None:
            raise wrong
        sess_id = hs["sess_id"]
        sess = self.state.id_sessions[sess_id]
        wrong.headers = self.id_headers(sess_id, sess)
        account = hs["account"]
        if account is None or body.get("accountName") != hs["name"]:
            raise wrong
        try:
            m1 = base64.b64decode(body.get("m1", ""), validate=True)
            m2 = base64.b64decode(body.get("m2", ""), validate=True)
        except (ValueError, TypeError):
            raise wrong
        if not srp_proofs_match(hs["name"].encode("utf-8"), hs["salt"], hs["v"], hs["A"], hs["b"],
                                hs["B"], m1, m2):
            raise wrong
        with self.state.lock:
            sess["signed_in"] = True
            trusted = account.verification == "none" or any(
                isinstance(t, str) and t in account.trust_tokens for t in trust_tokens)
            token = rand_token(48)
            self.state.session_tokens[token] = (account, time.monotonic())
            headers = self.id_headers(sess_id, sess) + [
                ("X-Apple-Session-Token", token),
                ("X-Apple-ID-Account-Country", COUNTRY),
                ("X-Apple-TwoSV-Trust-Eligible", "true"),
            ]
        if trusted:
            return Reply(200, {"authType": "hsa2" if account.hsa_version == 2 else "non-sa"},
                         headers)
        return Reply(409, {"authType": "hsa2" if account.hsa_version == 2 else "hsa"}, headers)

    def signin_legacy(self):
        self.check_widget()
        raise Reply(503, service_errors("-20209", "Service temporarily unavailable"))

    def auth_options(self):
        sess_id, sess = self.id_session(second_factor=False)
        account = sess["account"]
        return Reply(200, {
            "trustedDeviceCount": 1,
            "securityCode": {"length": len(account.code), "tooManyCodesSent": False,
                             "tooManyCodesValidated": False, "securityCodeLocked": False},
            "authenticationType": "hsa2" if account.hsa_version == 2 else "hsa",
            "noTrustedDevices": False,
        }, self.id_headers(sess_id, sess))

    def deliver_code(self):
        sess_id, sess = self.id_session()
        if sess["account"].verification != "two_factor":
            raise Reply(400, {"service_errors": [{"code": "-28248",
                                                  "message": "No trusted devices"}],
                              "hasError": True}, self.id_headers(sess_id, sess))
        sess["delivered"] = True
        return Reply(202, {"trustedDeviceCount": 1,
                           "securityCode": {"length": len(sess["account"].code),
                                            "tooManyCodesSent": False,
                                            "tooManyCodesValidated": False,
                                            "securityCodeLocked": False},
                           "noTrustedDevices": False}, self.id_headers(sess_id, sess))

    def verify_code(self):
        sess_id, sess = self.id_session()
        headers = self.id_headers(sess_id, sess)
        try:
            code = json.loads(self.raw_body)["securityCode"]["code"]
        except (ValueError, KeyError, TypeError):
            code = None
        if not sess["delivered"] or code != sess["account"].code:
            raise Reply(400, {"service_errors": [{"code": "-21669",
                                                  "message": "Incorrect verification code."}],
                              "hasError": True}, headers)
        sess["verified"] = True
        account = sess["account"]
        if account.verify_status == 204:
            return Reply(204, None, headers)
        # Today's answer to a right code: 409 with the code marked valid and a
        # session token, much like the 409 of signin/complete.
        token = rand_token(48)
        with self.state.lock:
            self.state.session_tokens[token] = (account, time.monotonic())
        return Reply(409, {"securityCode": {"code": code, "valid": True,
                                            "tooManyCodesSent": False,
                                            "tooManyCodesValidated": False,
                                            "securityCodeLocked": False}},
                     headers + [("X-Apple-Session-Token", token),
                                ("X-Apple-ID-Account-Country", COUNTRY),
                                ("X-Apple-Edp", "true")])

    def trust(self):
        sess_id, sess = self.id_session()
        headers = self.id_headers(sess_id, sess)
        if not sess["verified"]:
            raise Reply(401, service_errors("-20101", "Not verified"), headers)
        account = sess["account"]
        trust_token = rand_token(48)
        session_token = rand_token(48)
        with self.state.lock:
            account.trust_tokens.add(trust_token)
            self.state.session_tokens[session_token] = (account, time.monotonic())
        return Reply(204, None, headers + [("X-Apple-TwoSV-Trust-Token", trust_token),
                                           ("X-Apple-Session-Token", session_token)])

    # -- setup service ---------------------------------------------------

    def account_record(self, account, trusted):
        return {
            "dsInfo": {
                "dsid": account.dsid,
                "appleId": account.apple_id,
                "fullName": f"{account.first_name} {account.last_name}",
                "firstName": account.first_name,
                "lastName": account.last_name,
                "hsaVersion": account.hsa_version,
                "hsaEnabled": account.hsa_version > 0,
                "countryCode": COUNTRY,
                "hasICloudQualifyingDevice": True,
            },
            "hsaChallengeRequired": not trusted,
            "hsaTrustedBrowser": trusted,
            "webservices": {"findme": {"url": self.findme_url(), "status": "active"}},
            "apps": {"find": {"canLaunchWithOneFactor": True}},
            "isExtendedLogin": True,
            "requestInfo": {"country": "DE", "timeZone": "GMT+1", "region": "BE"},
        }

    def web_session(self, cookie_name="X-APPLE-WEBAUTH-TOKEN"):
        """The session named by the request's cookie, when still fresh and
        matching the dsid of the query (if one is given)."""
        value = self.cookies().get(cookie_name)
        with self.state.lock:
            ws = self.state.web_sessions.get(value) if value else None
            if ws is None or not self.state.fresh(ws["issued"]):
                return None
            dsid = self.query.get("dsid")
            if dsid is not None and dsid != ws["account"].dsid:
                return None
            return ws

    def setup_session(self):
        ws = self.web_session()
        if ws is None:
            raise Reply(421, {"success": False, "error": "Missing X-APPLE-WEBAUTH-TOKEN cookie"})
        return ws

    def account_login(self):
        body = self.json_body(Reply(400, {"success": False, "error": "Invalid Session Token"}))
        token = body.get("dsWebAuthToken")
        if not isinstance(token, str) or not token:
            raise Reply(400, {"success": False, "error": "Invalid Session Token"})
        with self.state.lock:
            entry = self.state.session_tokens.get(token)
            if entry is None or not self.state.fresh(entry[1]):
                raise Reply(421, {"success": False, "error": "Authentication required for Account"})
            account = entry[0]
            trust_token = body.get("trustToken")
            hsa_cookie = self.cookies().get("X-APPLE-WEBAUTH-HSA-TRUST")
            trusted = (account.verification == "none"
                       or (isinstance(trust_token, str) and trust_token in account.trust_tokens)
                       or (account.verification == "two_step"
                           and hsa_cookie in account.hsa_trust_cookies))
            cookie = f'"v=2:t={rand_token(32)}"'
            self.state.web_sessions[cookie] = {"account": account, "issued": time.monotonic(),
                                               "trusted": trusted, "code_sent": False,
                                               "findme_answers": 0, "refreshed": False}
        return Reply(200, self.account_record(account, trusted), [
            ("Set-Cookie", f"X-APPLE-WEBAUTH-TOKEN={cookie}; Path=/; HttpOnly"),
            ("Set-Cookie", f'X-APPLE-WEBAUTH-USER="v=1:s=0:d={account.dsid}"; '
                           f"Path=/; Expires={http_date(60 * 86400)}; HttpOnly"),
        ])

    def validate(self):
        ws = self.web_session()
        if ws is None:
            raise Reply(421, {
                "success": False,
                "error": "Missing X-APPLE-WEBAUTH-TOKEN cookie",
                "requestInfo": {"country": "DE", "timeZone": "GMT+1"},
                "configBag": {"urls": {
                    "accountLogin": self.base_url() + SETUP + "/accountLogin",
                    "signIn": self.base_url() + AUTH + "/signin?widgetKey=" + WIDGET_KEY,
                }},
            })
        return self.account_record(ws["account"], ws["trusted"])

    def two_step_device(self, account, body):
        """The trusted device that a two-step request names (the body minus
        the code fields); {} when it names none."""
        record = {k: v for k, v in body.items() if k not in ("verificationCode", "trustBrowser")}
        if record and record not in account.trusted_devices:
            raise Reply(400, {"success": False, "error": "Unknown device"})
        return record

    def list_devices(self):
        ws = self.setup_session()
        return {"devices": ws["account"].trusted_devices}

    def send_verification_code(self):
        ws = self.setup_session()
        body = self.json_body(Reply(400, {"success": False, "error": "Unknown device"}))
        if not self.two_step_device(ws["account"], body):
            raise Reply(400, {"success": False, "error": "Unknown device"})
        ws["code_sent"] = True
        return {"success": True}

    def validate_verification_code(self):
        ws = self.setup_session()
        invalid = Reply(400, {"success": False, "error": "Invalid code"})
        body = self.json_body(invalid)
        account = ws["account"]
        self.two_step_device(account, body)
        if account.verification != "two_step" or body.get("verificationCode") != account.code:
            raise invalid
        trust = f'"{rand_token(32)}"'
        with self.state.lock:
            ws["trusted"] = True
            account.hsa_trust_cookies.add(trust)
        return Reply(200, {"success": True}, [
            ("Set-Cookie", f"X-APPLE-WEBAUTH-HSA-TRUST={trust}; Path=/; "
                           f"Expires={http_date(60 * 86400)}; HttpOnly"),
        ])

    # -- Find My ---------------------------------------------------------

    def fmip_session(self):
        ws = self.web_session()
        if ws is None or not ws["trusted"]:
            raise Reply(450, {"statusCode": "450", "error": "Authentication required for Account"})
        return ws

    def fmip_body(self):
        bad = Reply(400, {"statusCode": "400"})
        body = self.json_body(bad)
        ctx = body.get("clientContext", {})
        if not isinstance(ctx, dict):
            raise bad
        return body, ctx.get("fmly") is True

    def device_answer(self, account, family, ws=None):
        content = [d for d in account.devices
                   if family or not (isinstance(d, dict) and d.get("fmlyShare"))]
        user_info = account.user_info
        rounds = account.family_loading_rounds
        if ws is not None and rounds > 0:
            ws["findme_answers"] += 1
            loading = ws["findme_answers"] <= rounds
            if loading:
                content = [d for d in content if not (isinstance(d, dict) and d.get("fmlyShare"))]
            if not ws["refreshed"]:
                content = [dict(d, deviceStatus="203")
                           if isinstance(d, dict) and d.get("deviceStatus") == "200" else d
                           for d in content]
            members = (user_info or {}).get("membersInfo") if isinstance(user_info, dict) else None
            if isinstance(members, dict):
                user_info = dict(user_info, membersInfo={
                    k: dict(v, deviceFetchStatus="LOADING" if loading else "DONE")
                    if isinstance(v, dict) else v for k, v in members.items()})
        answer = {"statusCode": "200", "content": content}
        if user_info is not None:
            answer["userInfo"] = user_info
        answer["serverContext"] = {"callbackIntervalInMS": 2000, "prsId": account.dsid,
                                   "serverTimestamp": int(time.time() * 1000),
                                   "timezone": {"tzName": "Europe/Berlin"}}
        return answer

    def find_devices(self):
        ws = self.fmip_session()
        _, family = self.fmip_body()
        with self.state.lock:
            return self.device_answer(ws["account"], family, ws)

    def refresh_devices(self):
        ws = self.fmip_session()
        _, family = self.fmip_body()
        with self.state.lock:
            ws["refreshed"] = True
            return self.device_answer(ws["account"], family, ws)

    def play_sound(self):
        ws = self.fmip_session()
        body, family = self.fmip_body()
        device_id = body.get("device")
        device = None
        if device_id is not None:
            device = next((d for d in ws["account"].devices
                           if isinstance(d, dict) and d.get("id") == device_id), None)
        if device is None or (device.get("fmlyShare") and not family):
            raise Reply(500, {"statusCode": "500"})
        answer = self.device_answer(ws["account"], family)
        return Reply(200, answer, [
            ("Set-Cookie", f'X-APPLE-WEBAUTH-FMIP="Hg=={rand_token(24)}"; Path=/; HttpOnly'),
        ])


MAIN_ROUTES = {
    ("POST", AUTH + "/signin/init"): Handler.signin_init,
    ("POST", AUTH + "/signin/complete"): Handler.signin_complete,
    ("POST", AUTH + "/signin"): Handler.signin_legacy,
    ("GET", AUTH): Handler.auth_options,
    ("PUT", AUTH + "/verify/trusteddevice/securitycode"): Handler.deliver_code,
    ("POST", AUTH + "/verify/trusteddevice/securitycode"): Handler.verify_code,
    ("GET", AUTH + "/2sv/trust"): Handler.trust,
    ("POST", SETUP + "/accountLogin"): Handler.account_login,
    ("POST", SETUP + "/validate"): Handler.validate,
    ("GET", SETUP + "/listDevices"): Handler.list_devices,
    ("POST", SETUP + "/sendVerificationCode"): Handler.send_verification_code,
    ("POST", SETUP + "/validateVerificationCode"): Handler.validate_verification_code,
}

# Find My lives on a host of its own, as on the real service, so a client
# pays for its own connection there.
FINDME_ROUTES = {
    ("POST", FMIP + "/initClient"): Handler.find_devices,
    ("POST", FMIP + "/refreshClient"): Handler.refresh_devices,
    ("POST", FMIP + "/playSound"): Handler.play_sound,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # idle keep-alive connections must not hold up exit

    def __init__(self, port, state, log, role="main"):
        self.state = state
        self.log = log
        self.role = role
        self.numbers = {}
        self.numbers_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), Handler)
        # The main server brings the Find My server along (any free port).
        self.findme = Server(0, state, log, "findme") if role == "main" else None

    def findme_port(self):
        return (self.findme or self).server_address[1]

    def serve_forever(self, poll_interval=0.5):
        if self.findme:
            threading.Thread(target=self.findme.serve_forever,
                             kwargs={"poll_interval": poll_interval}, daemon=True).start()
        super().serve_forever(poll_interval)

    def shutdown(self):
        if self.findme:
            self.findme.shutdown()
        super().shutdown()

    def server_close(self):
        if self.findme:
            self.findme.server_close()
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


def start(state_doc, port=0, log_path=None):
    """Starts a simulator on a background thread (used by the self-test)."""
    server = Server(port, State(state_doc), Log(log_path))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     daemon=True).start()
    return server


def main(argv=None):
    ap = argparse.ArgumentParser(description="Local iCloud web service simulator")
    ap.add_argument("--state", required=True, help="state file (JSON)")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    ap.add_argument("--log", help="JSON-lines request log")
    args = ap.parse_args(argv)
    try:
        with open(args.state, encoding="utf-8") as f:
            state = State(json.load(f))
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"icloud_sim: bad state file: {e}", file=sys.stderr)
        return 2

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    server = Server(args.port, state, Log(args.log))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except (SystemExit, KeyboardInterrupt):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
