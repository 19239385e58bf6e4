"""Self-test of the simulator: its SRP math against the RFC 5054 vectors, and
whole sign-ins through it with a small client written here from the protocol
notes (not from the C++ client, so the two sides are checked independently).

    python3 -m unittest discover -s sim -p "*_test.py"
"""

import base64
import hashlib
import http.client
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import findmy  # noqa: E402
import icloud_sim as sim  # noqa: E402
import setup_service  # noqa: E402
import srp  # noqa: E402
import state  # noqa: E402

SIM_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icloud_sim.py")


def hexint(text):
    return int("".join(text.split()), 16)


class Rfc5054VectorsTest(unittest.TestCase):
    """RFC 5054 Appendix B: SHA-1, the 1024-bit group, the username in x."""

    def test_appendix_b(self):
        grp = srp.RFC5054_TEST
        salt = bytes.fromhex("BEB25379D1A8581EB5A727673A2441EE")
        a = hexint("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393")
        b = hexint("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20")
        x = srp.srp_x(grp, salt, b"alice", b"password123")
        v = srp.srp_verifier(grp, x)
        A = pow(grp.g, a, grp.N)
        B = srp.srp_server_public(grp, v, b)
        u = srp.srp_u(grp, A, B)
        cases = [
            ("k", srp.srp_k(grp), "7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"),
            ("x", x, "94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"),
            ("v", v, """7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812
                 9BADA1F1 822223CA 1A605B53 0E379BA4 729FDC59 F105B478 7E5186F5
                 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5
                 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78
                 E955A5E2 9E7AB245 DB2BE315 E2099AFB"""),
            ("A", A, """61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4
                 4352E890 3211C046 92272D8B 2D1A5358 A2CF1B6E 0BFCF99F 921530EC
                 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44
                 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA
                 B349EF5D 76988A36 72FAC47B 0769447B"""),
            ("B", B, """BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011
                 BAF38964 DC46A067 0DD125B9 5A981652 236F99D9 B681CBF8 7837EC99
                 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA
                 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE
                 EB4012B7 D7665238 A8E3FB00 4B117B58"""),
            ("u", u, "CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"),
        ]
        S = """B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D
               233861E3 59B48220 F7C4693C 9AE12B0A 6F67809F 0876E2D0 13800D6C
               41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F
               3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D
               C346D7E4 74B29EDE 8A469FFE CA686E5A"""
        cases.append(("S (server)", srp.srp_server_secret(grp, A, v, u, b), S))
        cases.append(("S (client)", srp.srp_client_secret(grp, B, x, a, u), S))
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, hexint(want), name)

    def test_leading_zero_bytes(self):
        # A and S go into M1/K in minimal form and into u padded; only a value
        # that starts with a zero byte tells the two apart. The secrets below
        # were found by a search and give exactly the named case.
        salt, iterations, password = bytes(range(16)), 1000, "Geheim-123"
        x = srp.srp_x(srp.APPLE, salt, b"", srp.srp_password(password, salt, iterations, "s2k"))
        v = srp.srp_verifier(srp.APPLE, x)
        full_a, full_b = 3 << 250, 5 << 250
        cases = [("all full length", full_a, full_b, ""),
                 ("A with a leading zero byte", full_a + 1543, full_b, "A"),
                 ("S with a leading zero byte", full_a, full_b + 109, "S")]
        for name, a, b, short in cases:
            with self.subTest(name):
                A = pow(2, a, srp.N_2048)
                B = srp.srp_server_public(srp.APPLE, v, b)
                S = srp.srp_server_secret(srp.APPLE, A, v, srp.srp_u(srp.APPLE, A, B), b)
                lengths = {n: len(srp.to_bytes(val)) for n, val in [("A", A), ("B", B), ("S", S)]}
                self.assertEqual(lengths, {n: 255 if n == short else 256 for n in "ABS"}, name)
                init = {"salt": base64.b64encode(salt).decode(), "iteration": iterations,
                        "protocol": "s2k", "b": base64.b64encode(srp.to_bytes(B)).decode()}
                m1, m2 = client_proofs("anna@example.com", password, init, a)
                self.assertTrue(srp.srp_proofs_match(b"anna@example.com", salt, v, A, b, B, m1, m2),
                                name)
                self.assertFalse(
                    srp.srp_proofs_match(b"Anna@example.com", salt, v, A, b, B, m1, m2),
                    name + ": identity not in M1")

    def test_password_derivation_keeps_salt_bytes(self):
        # A salt with a leading zero byte must be hashed as given, and the two
        # protocols must give different keys for the same password.
        salt = bytes(1) + secrets.token_bytes(15)
        s2k = srp.srp_password("pw", salt, 1000, "s2k")
        s2k_fo = srp.srp_password("pw", salt, 1000, "s2k_fo")
        self.assertNotEqual(s2k, s2k_fo)
        self.assertNotEqual(s2k, srp.srp_password("pw", salt[1:], 1000, "s2k"))
        self.assertEqual(s2k_fo, hashlib.pbkdf2_hmac(
            "sha256", hashlib.sha256(b"pw").hexdigest().encode(), salt, 1000, 32))


# ---------------------------------------------------------------------------
# A minimal client, written from the protocol notes.

DEVICE_OWN = {"id": "own1", "name": "iPhone", "deviceStatus": "200", "features": {"SND": True},
              "fmlyShare": False, "batteryLevel": 1.0}
DEVICE_FAMILY = {"id": "fam" + "x" * 60, "name": "Jörgs Mac", "deviceStatus": "200",
                 "features": {"SND": True}, "fmlyShare": True}
TRUSTED_PHONE = {"deviceType": "SMS", "phoneNumber": "********89", "deviceId": "1"}


def account(**over):
    rec = {"apple_id": "anna@example.com", "password": "Geheim-123", "protocol": "s2k",
           "dsid": "111", "verification": "two_factor", "code": "123456",
           "trusted_devices": [], "devices": [DEVICE_OWN, DEVICE_FAMILY],
           "user_info": {"membersInfo": {"222": {"fullName": "Jörg Müller"}}},
           "iterations": 1000}
    rec.update(over)
    return rec


def client_proofs(name, password, init, a):
    """m1 and m2 for a signin/init answer, computed here without the
    simulator's SRP helpers so that a fault there can't hide behind itself."""
    sha = lambda *parts: hashlib.sha256(b"".join(parts)).digest()  # noqa: E731
    N, g = srp.N_2048, 2
    minimal = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")  # noqa: E731
    padded = lambda v: v.to_bytes(256, "big")  # noqa: E731
    as_int = lambda b: int(b.hex(), 16)  # noqa: E731
    salt = base64.b64decode(init["salt"])
    B = as_int(base64.b64decode(init["b"]))
    A = pow(g, a, N)
    digest = hashlib.sha256(password.encode()).digest()
    if init["protocol"] == "s2k_fo":
        digest = digest.hex().encode()
    p = hashlib.pbkdf2_hmac("sha256", digest, salt, init["iteration"], 32)
    x = as_int(sha(salt, sha(b":", p)))
    k = as_int(sha(minimal(N), padded(g)))
    u = as_int(sha(padded(A), padded(B)))
    S = pow((B - k * pow(g, x, N)) % N, a + u * x, N)
    K = sha(minimal(S))
    hn, hg = sha(minimal(N)), sha(padded(g))
    m1 = sha(bytes(i ^ j for i, j in zip(hn, hg)), sha(name.encode()), salt,
             minimal(A), minimal(B), K)
    return m1, sha(minimal(A), m1, K)


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.findme_conn = None  # opened from the account record's Find My URL
        self.cookies = {}
        self.scnt = None
        self.previous_scnt = None
        self.session_id = None
        self.session_token = None
        self.trust_token = None
        self.country = None
        self.dsid = None

    def request(self, method, path, body=None, headers=None, conn=None):
        conn = conn or self.conn
        hdrs = {"Content-Type": "application/json", "Accept": "application/json"}
        hdrs.update(headers or {})
        if self.cookies:
            hdrs["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=hdrs)
        resp = conn.getresponse()
        raw = resp.read()
        for line in resp.msg.get_all("Set-Cookie") or []:
            name, _, rest = line.partition("=")
            self.cookies[name] = rest.split(";")[0]
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw.decode()
        return resp.status, parsed, resp.msg

    def auth(self, method, path, body=None, *, widget=True, scnt=True, extra=None):
        hdrs = dict(extra or {})
        if widget:
            hdrs["X-Apple-Widget-Key"] = state.WIDGET_KEY
            hdrs["X-Apple-OAuth-Client-Id"] = state.WIDGET_KEY
        if scnt and self.scnt:
            hdrs["scnt"] = self.scnt
        if self.session_id:
            hdrs["X-Apple-ID-Session-Id"] = self.session_id
        status, body, msg = self.request(method, state.AUTH + path, body, hdrs)
        if msg.get("scnt"):
            self.previous_scnt, self.scnt = self.scnt, msg["scnt"]
        self.session_id = msg.get("X-Apple-ID-Session-Id", self.session_id)
        self.session_token = msg.get("X-Apple-Session-Token", self.session_token)
        self.trust_token = msg.get("X-Apple-TwoSV-Trust-Token", self.trust_token)
        self.country = msg.get("X-Apple-ID-Account-Country", self.country)
        return status, body, msg

    def sign_in(self, name, password, tamper=None):
        grp = srp.APPLE
        while True:  # a full-length A avoids the leading-zero question
            a = secrets.randbits(256)
            A = pow(grp.g, a, grp.N)
            if A.bit_length() > 8 * (grp.length - 1):
                break
        status, init, _ = self.auth("POST", "/signin/init", {
            "a": base64.b64encode(srp.to_bytes(A)).decode(), "accountName": name,
            "protocols": ["s2k", "s2k_fo"]})
        if status != 200:
            return status, init
        m1, m2 = client_proofs(name, password, init, a)
        if tamper == "m1":
            m1 = bytes([m1[0] ^ 1]) + m1[1:]
        if tamper == "m2":
            m2 = bytes([m2[0] ^ 1]) + m2[1:]
        self.last_complete = {
            "accountName": name, "c": init["c"], "m1": base64.b64encode(m1).decode(),
            "m2": base64.b64encode(m2).decode(), "rememberMe": True,
            "trustTokens": [self.trust_token] if self.trust_token else []}
        status, body, _ = self.auth("POST", "/signin/complete?isRememberMeEnabled=true",
                                    self.last_complete)
        return status, body

    def setup(self, method, path, body=None):
        q = "?clientBuildNumber=2534Project66&clientMasteringNumber=2534B22&clientId=x"
        if self.dsid:
            q += "&dsid=" + self.dsid
        return self.request(method, setup_service.SETUP + path + q, body)

    def account_login(self, trust_token=None):
        status, rec, _ = self.setup("POST", "/accountLogin", {
            "accountCountryCode": self.country, "dsWebAuthToken": self.session_token,
            "extended_login": True, "trustToken": trust_token or self.trust_token or ""})
        if status == 200:
            self.dsid = rec["dsInfo"]["dsid"]
            url = urllib.parse.urlsplit(rec["webservices"]["findme"]["url"])
            if self.findme_conn is None:
                self.findme_conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
        return status, rec

    def close(self):
        self.conn.close()
        if self.findme_conn:
            self.findme_conn.close()

    def findme(self, path, body):
        query = "?dsid=" + (self.dsid or "")
        status, answer, _ = self.request("POST", findmy.FMIP + path + query, body,
                                         conn=self.findme_conn)
        return status, answer

    def devices(self, fmly=True):
        return self.findme("/initClient", {"clientContext": {
            "fmly": fmly, "shouldLocate": True, "selectedDevice": "all"}})


def trusted_flags(rec):
    return rec["hsaChallengeRequired"], rec["hsaTrustedBrowser"]


class SimulatorCase(unittest.TestCase):
    state = {"accounts": [account()]}

    def setUp(self):
        self.server = sim.start(self.state)
        self.port = self.server.server_address[1]

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def client(self):
        c = Client(self.port)
        self.addCleanup(c.close)
        return c

    def signed_in_untrusted(self):
        c = self.client()
        self.assertEqual(c.sign_in("anna@example.com", "Geheim-123")[0], 409)
        self.assertEqual(c.account_login()[0], 200)
        return c

    def verified(self):
        c = self.signed_in_untrusted()
        self.assertEqual(c.auth("PUT", "/verify/trusteddevice/securitycode")[0], 202)
        self.assertEqual(c.auth("POST", "/verify/trusteddevice/securitycode",
                                {"securityCode": {"code": "123456"}})[0],
                         self.state["accounts"][0].get("verify_status", 409))
        self.assertEqual(c.auth("GET", "/2sv/trust")[0], 204)
        status, rec = c.account_login()
        self.assertEqual((status, trusted_flags(rec)), (200, (False, True)))
        return c


class SignInTest(SimulatorCase):
    state = {"accounts": [
        account(),
        account(apple_id="Old.Account@Example.com", password="älter", protocol="s2k_fo",
                salt=base64.b64encode(bytes(1) + bytes(range(1, 16))).decode(), dsid="333"),
        account(apple_id="plain@example.com", password="pw", verification="none", dsid="444"),
        account(apple_id="default-iterations@example.com", password="pw",
                iterations=state.DEFAULT_ITERATIONS),
    ]}

    def test_two_factor_round_trip(self):
        c = self.signed_in_untrusted()
        self.assertEqual(c.country, "DEU")
        status, rec = c.setup("POST", "/validate")[:2]
        self.assertEqual((status, trusted_flags(rec), rec["dsInfo"]["hsaVersion"]),
                         (200, (True, False), 2))
        self.assertEqual(c.devices()[0], 450, "Find My before the code")
        c = self.verified()
        status, rec = c.setup("POST", "/validate")[:2]
        self.assertEqual((status, trusted_flags(rec)), (200, (False, True)))
        findme_port = self.server.findme_port()
        self.assertNotEqual(findme_port, self.port, "Find My has a port of its own")
        self.assertEqual(rec["webservices"]["findme"]["url"], f"http://127.0.0.1:{findme_port}")
        self.assertEqual(c.request("POST", findmy.FMIP + "/initClient", {})[0], 404,
                         "no Find My on the main port")
        status, answer = c.devices()
        self.assertEqual(status, 200)
        self.assertEqual(answer["content"], [DEVICE_OWN, DEVICE_FAMILY])
        self.assertEqual(answer["userInfo"], account()["user_info"])

        # A later sign-in with the trust token needs no code.
        again = self.client()
        again.trust_token = c.trust_token
        self.assertEqual(again.sign_in("anna@example.com", "Geheim-123")[0], 200)
        status, rec = again.account_login()
        self.assertEqual((status, trusted_flags(rec)), (200, (False, True)))
        # ... and without it the code is asked for again.
        fresh = self.client()
        self.assertEqual(fresh.sign_in("anna@example.com", "Geheim-123")[0], 409)

    def test_proofs(self):
        cases = [
            # name, account name sent, password, tamper, expected status
            ("s2k", "anna@example.com", "Geheim-123", None, 409),
            ("s2k_fo, salt with a leading zero byte",
             "old.account@example.com", "älter", None, 409),
            ("account name in other case, proof over the name as sent",
             "ANNA@example.com", "Geheim-123", None, 409),
            ("default iteration count", "default-iterations@example.com", "pw", None, 409),
            ("no verification", "plain@example.com", "pw", None, 200),
            ("wrong password", "anna@example.com", "geheim-123", None, 401),
            ("unknown account", "nobody@example.com", "Geheim-123", None, 401),
            ("wrong m1", "anna@example.com", "Geheim-123", "m1", 401),
            ("wrong m2", "anna@example.com", "Geheim-123", "m2", 401),
        ]
        for name, sent, password, tamper, want in cases:
            with self.subTest(name):
                status, body = self.client().sign_in(sent, password, tamper)
                self.assertEqual(status, want, name)
                if want == 401:
                    self.assertEqual(body["serviceErrors"][0]["code"], "-20101", name)

    def test_init_answer(self):
        c = self.client()
        status, init, msg = c.auth("POST", "/signin/init", {
            "a": base64.b64encode(srp.to_bytes(pow(2, 12345, srp.N_2048))).decode(),
            "accountName": "old.account@example.com", "protocols": ["s2k", "s2k_fo"]})
        self.assertEqual(status, 200)
        self.assertEqual((init["protocol"], init["iteration"]), ("s2k_fo", 1000))
        self.assertEqual(base64.b64decode(init["salt"]), bytes(1) + bytes(range(1, 16)))
        self.assertEqual(len(base64.b64decode(init["b"])), 256)
        self.assertTrue(msg["scnt"] and msg["X-Apple-ID-Session-Id"])

    def test_code_needs_a_passed_password_proof(self):
        cases = [("after init only", None), ("after a wrong password", "wrong")]
        for name, password in cases:
            with self.subTest(name):
                c = self.client()
                if password:
                    self.assertEqual(c.sign_in("anna@example.com", password)[0], 401)
                else:
                    c.auth("POST", "/signin/init", {
                        "a": base64.b64encode(srp.to_bytes(pow(2, 12345, srp.N_2048))).decode(),
                        "accountName": "anna@example.com", "protocols": ["s2k"]})
                self.assertEqual(c.auth("PUT", "/verify/trusteddevice/securitycode")[0], 401, name)

    def test_handshake_is_single_use(self):
        c = self.client()
        self.assertEqual(c.sign_in("plain@example.com", "pw")[0], 200)
        replayed = c.auth("POST", "/signin/complete", c.last_complete)
        self.assertEqual(replayed[0], 401, "the same proof twice")

    def test_rejected_requests(self):
        bad_a = {"a": base64.b64encode(srp.to_bytes(srp.N_2048)).decode(),
                 "accountName": "anna@example.com", "protocols": ["s2k"]}
        c = self.client()
        cases = [
            ("init without widget key",
             lambda: c.auth("POST", "/signin/init", {}, widget=False), 401),
            ("A = N", lambda: c.auth("POST", "/signin/init", bad_a), 400),
            ("account protocol not offered",
             lambda: c.auth("POST", "/signin/init", dict(bad_a, a="Ag==", protocols=["x"])), 400),
            ("legacy password endpoint",
             lambda: c.auth("POST", "/signin", {"accountName": "a", "password": "b"}), 503),
            ("unknown path", lambda: c.request("GET", "/nothing"), 404),
            ("wrong method", lambda: c.request("GET", setup_service.SETUP + "/accountLogin"), 405),
        ]
        for name, call, want in cases:
            with self.subTest(name):
                self.assertEqual(call()[0], want, name)


class TwoFactorTest(SimulatorCase):
    verify_status = 409

    def test_code_and_trust_steps(self):
        c = self.signed_in_untrusted()
        first_token = c.session_token
        verify = ("POST", "/verify/trusteddevice/securitycode",
                  {"securityCode": {"code": "123456"}})
        cases = [
            ("code before delivery", verify, {}, 400),
            ("trust before verify", ("GET", "/2sv/trust", None), {}, 401),
            ("delivery without scnt",
             ("PUT", "/verify/trusteddevice/securitycode", None), {"scnt": False}, 401),
            ("delivery with a stale scnt",
             ("PUT", "/verify/trusteddevice/securitycode", None), {"stale": True}, 403),
            ("delivery with X-Apple-Auth-Attributes",
             ("PUT", "/verify/trusteddevice/securitycode", None), {"attributes": True}, 400),
            ("delivery", ("PUT", "/verify/trusteddevice/securitycode", None), {}, 202),
            ("wrong code", ("POST", verify[1], {"securityCode": {"code": "000000"}}), {}, 400),
            ("right code without widget key", verify, {"widget": False}, 401),
            ("right code with X-Apple-Auth-Attributes", verify, {"attributes": True}, 400),
            ("right code", verify, {}, self.verify_status),
            ("trust with X-Apple-Auth-Attributes",
             ("GET", "/2sv/trust", None), {"attributes": True}, 400),
            ("trust", ("GET", "/2sv/trust", None), {}, 204),
        ]
        for name, (method, path, body), opts, want in cases:
            with self.subTest(name):
                before = c.scnt
                if opts.get("stale"):
                    c.scnt = c.previous_scnt
                token = c.session_token
                extra = {"X-Apple-Auth-Attributes": "x"} if opts.get("attributes") else None
                status, answer, msg = c.auth(method, path, body, widget=opts.get("widget", True),
                                             scnt=opts.get("scnt", True), extra=extra)
                self.assertEqual(status, want, name)
                if extra:
                    continue
                if want == 400:
                    self.assertEqual(answer["service_errors"][0]["code"], "-21669", name)
                if want == 409:
                    self.assertIs(answer["securityCode"]["valid"], True, name)
                    self.assertNotEqual(c.session_token, token, name + ": no session token")
                if opts.get("widget", True):
                    self.assertNotEqual(msg.get("scnt"), before, name + ": scnt not rotated")
        self.assertTrue(c.trust_token)
        self.assertNotEqual(c.session_token, first_token, "trust hands out a new session token")
        status, rec = c.account_login()
        self.assertEqual((status, trusted_flags(rec)), (200, (False, True)))

    def test_trust_token_must_be_sent(self):
        c = self.verified()
        for name, token in [("no trust token", ""), ("unknown trust token", "not-a-token")]:
            with self.subTest(name):
                status, rec, _ = c.setup("POST", "/accountLogin", {
                    "accountCountryCode": "DEU", "dsWebAuthToken": c.session_token,
                    "extended_login": True, "trustToken": token})
                self.assertEqual((status, trusted_flags(rec)), (200, (True, False)), name)


class TwoFactorNoContentTest(TwoFactorTest):
    """The answer to a right code before 2026: 204."""
    state = {"accounts": [account(verify_status=204)]}
    verify_status = 204


class RepairAfterTheCodeTest(SimulatorCase):
    """A right code answered 412 on either route: the account's terms or repair
    wait in a browser; the code is echoed as valid, and trust stays refused."""
    state = {"accounts": [account(verify_status=412,
                                  trusted_phones=[{"id": 3, "number": "+49 •••• •••••17"}])]}

    def test_right_code_on_each_route(self):
        routes = [
            ("trusted device", "/verify/trusteddevice/securitycode",
             {"securityCode": {"code": "123456"}}, "123456"),
            ("text message", "/verify/phone/securitycode",
             {"phoneNumber": {"id": 3}, "securityCode": {"code": "135790"}, "mode": "sms"},
             "135790"),
        ]
        for name, path, body, code in routes:
            with self.subTest(name):
                c = self.signed_in_untrusted()
                if path.startswith("/verify/phone"):
                    self.assertEqual(c.auth("PUT", "/verify/phone",
                                            {"phoneNumber": {"id": 3}, "mode": "sms"})[0], 200)
                else:
                    self.assertEqual(c.auth("PUT", path)[0], 202)
                token = c.session_token
                status, answer, msg = c.auth("POST", path, body)
                self.assertEqual(status, 412, name)
                self.assertEqual(answer["securityCode"], {"code": code, "valid": True}, name)
                self.assertTrue(msg["X-Apple-Repair-Session-Token"], name)
                self.assertEqual(c.session_token, token, name + ": a session token came")
                self.assertEqual(c.auth("GET", "/2sv/trust")[0], 401, name)


class SessionTest(SimulatorCase):
    state = {"accounts": [account(verification="none")], "session_seconds": 0.5}

    def test_cookie_and_expiry(self):
        c = self.client()
        self.assertEqual(c.sign_in("anna@example.com", "Geheim-123")[0], 200)
        self.assertEqual(c.account_login()[0], 200)
        self.assertTrue(c.cookies["X-APPLE-WEBAUTH-TOKEN"].startswith('"v=2:t='))
        self.assertEqual(c.cookies["X-APPLE-WEBAUTH-USER"], '"v=1:s=0:d=111"')
        good = dict(c.cookies)
        stripped = dict(good, **{"X-APPLE-WEBAUTH-TOKEN": good["X-APPLE-WEBAUTH-TOKEN"].strip('"')})
        cases = [
            ("valid cookie", good, "", 200),
            ("no cookie", {}, "", 421),
            ("quotes dropped from the value", stripped, "", 421),
            ("dsid of another account", good, "999", 421),
        ]
        for name, cookies, dsid, want in cases:
            with self.subTest(name):
                c.cookies, c.dsid = cookies, dsid or "111"
                status, rec = c.setup("POST", "/validate")[:2]
                self.assertEqual(status, want, name)
                if want == 421:
                    self.assertNotIn("dsInfo", rec, name)
                    self.assertEqual(rec["error"], "Missing X-APPLE-WEBAUTH-TOKEN cookie")
        c.cookies, c.dsid = good, "111"
        self.assertEqual(c.devices()[0], 200)
        time.sleep(0.7)
        self.assertEqual(c.setup("POST", "/validate")[0], 421, "validate after expiry")
        self.assertEqual(c.devices()[0], 450, "Find My after expiry")
        self.assertEqual(c.account_login()[0], 421, "accountLogin with an expired session token")


class TwoStepTest(SimulatorCase):
    state = {"accounts": [account(verification="two_step", code="654321",
                                  trusted_devices=[TRUSTED_PHONE])]}

    def test_two_step(self):
        c = self.client()
        self.assertEqual(c.sign_in("anna@example.com", "Geheim-123")[0], 409)
        status, rec = c.account_login()
        self.assertEqual((status, rec["dsInfo"]["hsaVersion"], trusted_flags(rec)),
                         (200, 1, (True, False)))
        self.assertEqual(c.setup("GET", "/listDevices")[:2], (200, {"devices": [TRUSTED_PHONE]}))
        cases = [
            ("send to an unknown device", "/sendVerificationCode", {"deviceId": "9"}, 400),
            ("send", "/sendVerificationCode", TRUSTED_PHONE, 200),
            ("wrong code", "/validateVerificationCode",
             dict(TRUSTED_PHONE, verificationCode="000000", trustBrowser=True), 400),
            ("right code, unknown device", "/validateVerificationCode",
             {"deviceId": "9", "verificationCode": "654321", "trustBrowser": True}, 400),
            ("right code", "/validateVerificationCode",
             dict(TRUSTED_PHONE, verificationCode="654321", trustBrowser=True), 200),
        ]
        for name, path, body, want in cases:
            with self.subTest(name):
                self.assertEqual(c.setup("POST", path, body)[0], want, name)
        self.assertIn("X-APPLE-WEBAUTH-HSA-TRUST", c.cookies)
        status, rec = c.setup("POST", "/validate")[:2]
        self.assertEqual((status, trusted_flags(rec)), (200, (False, True)))
        self.assertEqual(c.devices()[0], 200)

        # A new sign-in is trusted through the HSA trust cookie alone.
        again = self.client()
        again.cookies = {"X-APPLE-WEBAUTH-HSA-TRUST": c.cookies["X-APPLE-WEBAUTH-HSA-TRUST"]}
        self.assertEqual(again.sign_in("anna@example.com", "Geheim-123")[0], 409)
        self.assertEqual(trusted_flags(again.account_login()[1]), (False, True))

    def test_code_without_trusted_device(self):
        c = self.client()
        c.sign_in("anna@example.com", "Geheim-123")
        c.account_login()
        status, _, _ = c.setup("POST", "/validateVerificationCode",
                               {"verificationCode": "654321", "trustBrowser": True})
        self.assertEqual(status, 200)


class FindMyTest(SimulatorCase):
    def test_device_list_and_sound(self):
        c = self.verified()
        play = lambda dev, fmly: c.findme("/playSound", {  # noqa: E731
            "device": dev["id"], "subject": "Pingolo", "clientContext": {"fmly": fmly}})
        cases = [
            ("list with family", lambda: c.devices(True), 200, [DEVICE_OWN, DEVICE_FAMILY]),
            ("list without family", lambda: c.devices(False), 200, [DEVICE_OWN]),
            ("refresh", lambda: c.findme("/refreshClient", {"clientContext": {"fmly": True}}),
             200, [DEVICE_OWN, DEVICE_FAMILY]),
            ("sound on own device", lambda: play(DEVICE_OWN, True), 200, None),
            ("sound on own device without fmly", lambda: play(DEVICE_OWN, False), 200, None),
            ("sound on a family device", lambda: play(DEVICE_FAMILY, True), 200, None),
            ("sound on a family device without fmly",
             lambda: play(DEVICE_FAMILY, False), 500, None),
            ("sound on an unknown device", lambda: play({"id": "nope"}, True), 500, None),
        ]
        for name, call, want, content in cases:
            with self.subTest(name):
                c.cookies.pop("X-APPLE-WEBAUTH-FMIP", None)
                status, answer = call()
                self.assertEqual(status, want, name)
                if content is not None:
                    self.assertEqual(answer["content"], content, name)
                if "sound" in name and want == 200:
                    self.assertTrue(c.cookies["X-APPLE-WEBAUTH-FMIP"].startswith('"Hg=='), name)
                if want == 500:
                    self.assertEqual(answer, {"statusCode": "500"}, name)
        c.cookies = {}
        self.assertEqual(c.devices()[0], 450, "no cookie")


class NoUserInfoTest(SimulatorCase):
    state = {"accounts": [account(verification="none", user_info=None)]}

    def test_user_info_omitted(self):
        c = self.client()
        c.sign_in("anna@example.com", "Geheim-123")
        c.account_login()
        status, answer = c.devices()
        self.assertEqual(status, 200)
        self.assertNotIn("userInfo", answer)


class FaultTest(SimulatorCase):
    state = {"accounts": [account(verification="none")], "faults": [
        {"path": "/setup/ws/1/validate", "status": 503, "body": "busy", "times": 2},
        {"path": "/setup/ws/1/listDevices", "close": True, "times": 1},
        {"path": "/setup/ws/1/accountLogin", "delay_ms": 300, "times": 1},
        {"path": "/appleauth/auth/signin/init", "status": 503, "body": {"error": "x"}},
    ]}

    def test_faults(self):
        c = self.client()
        for i in range(2):
            self.assertEqual(c.setup("POST", "/validate")[:2], (503, "busy"), f"validate #{i}")
        self.assertEqual(c.setup("POST", "/validate")[0], 421, "after the fault ran out")
        with self.assertRaises(http.client.RemoteDisconnected):
            c.setup("GET", "/listDevices")
        c.conn.close()
        self.assertEqual(c.setup("GET", "/listDevices")[0], 421, "after the dropped connection")
        self.assertEqual(c.auth("POST", "/signin/init", {})[:2], (503, {"error": "x"}))
        self.assertEqual(c.auth("POST", "/signin/init", {})[0], 503, "no times: every request")
        c.session_token = "unknown"
        start = time.monotonic()
        self.assertEqual(c.account_login()[0], 421)
        self.assertGreaterEqual(time.monotonic() - start, 0.3, "delay without status")


class FamilyLoadingTest(SimulatorCase):
    state = {"accounts": [account(verification="none", family_loading_rounds=2)]}

    def test_family_arrives_after_the_loading_rounds(self):
        c = self.client()
        c.sign_in("anna@example.com", "Geheim-123")
        c.account_login()
        refresh = lambda: c.findme("/refreshClient", {"clientContext": {"fmly": True}})  # noqa
        own_203 = dict(DEVICE_OWN, deviceStatus="203")
        rounds = [
            ("first answer", c.devices, [own_203], "LOADING"),
            ("first refresh", refresh, [DEVICE_OWN], "LOADING"),
            ("second refresh", refresh, [DEVICE_OWN, DEVICE_FAMILY], "DONE"),
            ("a later list", c.devices, [DEVICE_OWN, DEVICE_FAMILY], "DONE"),
        ]
        for name, call, content, fetch in rounds:
            with self.subTest(name):
                status, answer = call()
                self.assertEqual((status, answer["content"]), (200, content), name)
                self.assertEqual(answer["userInfo"]["membersInfo"]["222"],
                                 {"fullName": "Jörg Müller", "deviceFetchStatus": fetch}, name)
        other = self.client()
        other.sign_in("anna@example.com", "Geheim-123")
        other.account_login()
        self.assertEqual(other.devices()[1]["content"], [own_203], "counted per web session")


class MemberLoadingTest(SimulatorCase):
    # Jörg's Mac comes with the third answer; Lea never stops loading.
    LEAS_WATCH = {"id": "watch", "name": "Leas Watch", "deviceStatus": "200",
                  "fmlyShare": True, "ownerDsid": 333}
    state = {"accounts": [account(
        verification="none",
        devices=[DEVICE_OWN, dict(DEVICE_FAMILY, ownerDsid="222"), LEAS_WATCH],
        user_info={"membersInfo": {"222": {"fullName": "Jörg Müller"},
                                   "333": {"fullName": "Lea Berg"}}},
        member_loading_rounds={"222": 2, "333": 1000})]}

    def test_each_member_loads_on_its_own(self):
        c = self.client()
        c.sign_in("anna@example.com", "Geheim-123")
        c.account_login()
        refresh = lambda: c.findme("/refreshClient", {"clientContext": {"fmly": True}})  # noqa
        joergs_mac = dict(DEVICE_FAMILY, ownerDsid="222")
        rounds = [
            ("first answer", c.devices, ["own1"], "LOADING"),
            ("first refresh", refresh, ["own1"], "LOADING"),
            ("second refresh", refresh, ["own1", joergs_mac["id"]], "DONE"),
            ("a later list", c.devices, ["own1", joergs_mac["id"]], "DONE"),
        ]
        for name, call, ids, joerg in rounds:
            with self.subTest(name):
                status, answer = call()
                self.assertEqual((status, [d["id"] for d in answer["content"]]), (200, ids), name)
                members = answer["userInfo"]["membersInfo"]
                self.assertEqual(members["222"]["deviceFetchStatus"], joerg, name)
                self.assertEqual(members["333"]["deviceFetchStatus"], "LOADING", name)


class MemberSlowOnceTest(SimulatorCase):
    # Lea loads lazily and each initClient starts the fetch anew: through six
    # answers of the first fetch, through one of each later fetch.
    state = {"accounts": [account(
        verification="none",
        devices=[DEVICE_OWN, dict(DEVICE_FAMILY, ownerDsid="333")],
        user_info={"membersInfo": {"333": {"fullName": "Lea Berg"}}},
        member_loading_rounds={"333": [6, 1]})]}

    def test_each_fetch_starts_anew(self):
        c = self.client()
        c.sign_in("anna@example.com", "Geheim-123")
        c.account_login()
        refresh = lambda: c.findme("/refreshClient", {"clientContext": {"fmly": True}})  # noqa
        lea = DEVICE_FAMILY["id"]
        rounds = ([("first fetch", c.devices, ["own1"], "LOADING")]
                  + [(f"refresh {i} of the first fetch", refresh, ["own1"], "LOADING")
                     for i in range(1, 6)]
                  + [("second fetch", c.devices, ["own1"], "LOADING"),
                     ("its first refresh", refresh, ["own1", lea], "DONE"),
                     ("third fetch", c.devices, ["own1"], "LOADING"),
                     ("its first refresh", refresh, ["own1", lea], "DONE")])
        for name, call, ids, fetch in rounds:
            with self.subTest(name):
                status, answer = call()
                self.assertEqual((status, [d["id"] for d in answer["content"]]), (200, ids), name)
                members = answer["userInfo"]["membersInfo"]
                self.assertEqual(members["333"]["deviceFetchStatus"], fetch, name)


class ChinaTest(SimulatorCase):
    state = {"accounts": [account(verification="none", region="CN")]}

    def login_at(self, conn, c, origin):
        q = "?clientBuildNumber=2534Project66&clientMasteringNumber=2534B22&clientId=x"
        return c.request("POST", setup_service.SETUP + "/accountLogin" + q, {
            "accountCountryCode": c.country, "dsWebAuthToken": c.session_token,
            "extended_login": True, "trustToken": ""}, {"Origin": origin}, conn=conn)[:2]

    def test_the_china_host_serves_the_account(self):
        c = self.client()
        self.assertEqual(c.sign_in("anna@example.com", "Geheim-123")[0], 200)
        self.assertEqual(c.country, "CHN")
        self.assertEqual(c.account_login(), (302, {"domainToUse": "iCloud.com.cn"}))
        cn = http.client.HTTPConnection("127.0.0.1", self.server.cn_port(), timeout=10)
        self.addCleanup(cn.close)
        self.assertEqual(self.login_at(cn, c, "https://www.icloud.com")[0], 403, "wrong Origin")
        status, rec = self.login_at(cn, c, setup_service.CN_ORIGIN)
        self.assertEqual(status, 200)
        self.assertEqual(rec["dsInfo"]["countryCode"], "CHN")
        # The web session it handed out is the China host's too.
        self.assertEqual(c.setup("POST", "/validate")[:2],
                         (302, {"domainToUse": "iCloud.com.cn"}))


class AccountKindsTest(SimulatorCase):
    state = {"accounts": [
        account(apple_id="key@example.com", second_factor="security_key",
                key_names=["YubiKey 5C", "Titan"]),
        account(apple_id="org@example.com", federated=True),
        account(apple_id="absent@example.com", verification="none", findme_status="absent"),
        account(apple_id="off@example.com", verification="none", findme_status="disabled"),
        account(apple_id="locked-init@example.com", lock="init"),
        account(apple_id="locked-complete@example.com", lock="complete"),
        account(apple_id="locked-later@example.com", lock="init", lock_after=1),
    ]}

    def test_security_key_offers_no_code(self):
        c = self.client()
        status, body = c.sign_in("key@example.com", "Geheim-123")
        self.assertEqual(status, 409)
        self.assertEqual(body["keyNames"], ["YubiKey 5C", "Titan"])
        self.assertEqual(body["fsaChallenge"]["rpId"], "apple.com")
        for method, body in (("PUT", None), ("POST", {"securityCode": {"code": "123456"}})):
            status, answer, _ = c.auth(method, "/verify/trusteddevice/securitycode", body)
            self.assertEqual(status, 409, method)
            self.assertIn("fsaChallenge", answer, method)

    def test_managed_account_is_federated(self):
        c = self.client()
        status, body = c.sign_in("org@example.com", "Geheim-123")
        self.assertEqual(status, 403)
        self.assertEqual(body["serviceErrors"][0]["code"], "-22320")

    def test_locked_accounts(self):
        """The lock at the step it is set for, whatever the password, from
        the sign-in after `lock_after` on; the other step is never reached or
        passes."""
        cases = [
            # name, account, password, statuses of three sign-ins in a row
            ("at init", "locked-init", "Geheim-123", [403, 403, 403]),
            ("at init, wrong password", "locked-init", "falsch", [403]),
            ("at complete", "locked-complete", "Geheim-123", [403, 403]),
            ("at complete, wrong password", "locked-complete", "falsch", [403]),
            ("after one sign-in", "locked-later", "Geheim-123", [409, 403, 403]),
        ]
        for name, who, password, statuses in cases:
            with self.subTest(name):
                for i, want in enumerate(statuses):
                    status, body = self.client().sign_in(f"{who}@example.com", password)
                    self.assertEqual(status, want, f"{name}, sign-in {i + 1}")
                    if want == 403:
                        self.assertEqual(body["serviceErrors"][0]["code"], "-20209", name)
                        self.assertIn("iForgot", body["serviceErrors"][0]["message"], name)

    def test_findme_status(self):
        for name, services in (("absent", {}),
                               ("off", {"findme": {"url": f"http://127.0.0.1:"
                                                          f"{self.server.findme_port()}",
                                                   "status": "disabled"}})):
            with self.subTest(name):
                c = self.client()
                self.assertEqual(c.sign_in(f"{name}@example.com", "Geheim-123")[0], 200)
                status, rec, _ = c.setup("POST", "/accountLogin", {
                    "accountCountryCode": c.country, "dsWebAuthToken": c.session_token,
                    "extended_login": True, "trustToken": ""})
                self.assertEqual((status, rec["webservices"]), (200, services))


BULLETS = "\u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022\u2022"
PHONES = [{"id": 3, "number": "+49 " + BULLETS + "17"},
          {"id": 7, "number": "+49 " + BULLETS + "42"},
          {"id": 9, "number": "+43 " + BULLETS + "55", "refuse": "-28248"}]


def boot_data(page):
    """The JSON of the page's boot_args script, read here without the client."""
    start = page.index('class="boot_args">') + len('class="boot_args">')
    return json.loads(page[start:page.index("</script>", start)])


class TextMessageTest(SimulatorCase):
    state = {"accounts": [
        account(trusted_phones=PHONES, options_answer="html", device_push="never",
                text_method="POST"),
        account(apple_id="older@example.com", trusted_phones=PHONES[:1],
                options_answer="html_older", has_trusted_devices=False),
        account(apple_id="json@example.com", trusted_phones=PHONES[1:2], hide_sms_option=True),
        account(apple_id="flags@example.com", trusted_phones=[
            {"id": 1, "number": "+49 1", "refuse": "too_many_sent"},
            {"id": 2, "number": "+49 2", "refuse": "cooldown"},
            {"id": 4, "number": "+49 4", "refuse": "locked"}]),
    ]}

    def started(self, name):
        c = self.client()
        self.assertEqual(c.sign_in(name, "Geheim-123")[0], 409)
        return c

    def test_options_in_each_form(self):
        c = self.started("anna@example.com")
        status, page, msg = c.auth("GET", "")
        self.assertEqual((status, msg["Content-Type"]), (200, "text/html;charset=UTF-8"))
        direct = boot_data(page)["direct"]
        numbers = direct["twoSV"]["bridgeInitiateData"]["phoneNumberVerification"]
        self.assertEqual([(p["id"], p["numberWithDialCode"], p["lastTwoDigits"])
                          for p in numbers["trustedPhoneNumbers"]],
                         [(3, "+49 " + BULLETS + "17", "17"), (7, "+49 " + BULLETS + "42", "42"),
                          (9, "+43 " + BULLETS + "55", "55")])
        self.assertEqual((direct["hasTrustedDevices"], numbers["noTrustedDevices"],
                          numbers["hideSendSMSCodeOption"]), (True, False, False))

        c = self.started("older@example.com")
        direct = boot_data(c.auth("GET", "")[1])["direct"]
        older = direct["twoSV"]["phoneNumberVerification"]
        self.assertNotIn("bridgeInitiateData", direct["twoSV"])
        self.assertEqual((direct["hasTrustedDevices"], direct["authInitialRoute"],
                          older["noTrustedDevices"], older["trustedPhoneNumber"]["id"]),
                         (False, "auth/verify/phone", True, 3))

        c = self.started("json@example.com")
        status, options, msg = c.auth("GET", "")
        self.assertTrue(msg["Content-Type"].startswith("application/json"))
        self.assertEqual(([p["id"] for p in options["trustedPhoneNumbers"]],
                          options["hideSendSMSCodeOption"]), ([7], True))

    def test_texting_and_the_phone_route(self):
        c = self.started("anna@example.com")
        # The push is taken, but no code comes: the device code is refused.
        self.assertEqual(c.auth("PUT", "/verify/trusteddevice/securitycode")[0], 202)
        self.assertEqual(c.auth("POST", "/verify/trusteddevice/securitycode",
                                {"securityCode": {"code": "123456"}})[0], 400)
        cases = [
            ("the wrong method", "PUT", {"phoneNumber": {"id": 7}, "mode": "sms"}, 405),
            ("an id that is not the account's", "POST", {"phoneNumber": {"id": 1}, "mode": "sms"},
             412),
            ("an id as text", "POST", {"phoneNumber": {"id": "7"}, "mode": "sms"}, 412),
            ("a number that can't be texted", "POST", {"phoneNumber": {"id": 9}, "mode": "sms"},
             500),
        ]
        for name, method, body, want in cases:
            with self.subTest(name):
                self.assertEqual(c.auth(method, "/verify/phone", body)[0], want)
        status, answer, _ = c.auth("POST", "/verify/phone", {"phoneNumber": {"id": 9},
                                                               "mode": "sms"})
        self.assertEqual(answer["service_errors"][0]["code"], "-28248")
        status, answer, _ = c.auth("POST", "/verify/phone", {"phoneNumber": {"id": 7},
                                                               "mode": "sms"})
        self.assertEqual((status, answer["phoneNumber"]["id"], answer["mode"]), (200, 7, "sms"))

        def verify(phone_id, code):
            return c.auth("POST", "/verify/phone/securitycode",
                          {"phoneNumber": {"id": phone_id}, "securityCode": {"code": code},
                           "mode": "sms"})[0]
        # The texted code counts only on the phone route, for its number.
        self.assertEqual(c.auth("POST", "/verify/trusteddevice/securitycode",
                                {"securityCode": {"code": "135790"}})[0], 400)
        self.assertEqual(verify(3, "135790"), 400)
        self.assertEqual(verify(7, "123456"), 400)
        self.assertEqual(c.auth("GET", "/2sv/trust")[0], 401)
        self.assertEqual(verify(7, "135790"), 409)
        self.assertEqual(c.auth("GET", "/2sv/trust")[0], 204)

    def test_the_page_texts_an_account_without_trusted_devices(self):
        c = self.started("older@example.com")
        self.assertEqual(c.auth("GET", "")[0], 200)
        self.assertEqual(c.auth("PUT", "/verify/trusteddevice/securitycode")[0], 400)
        # A second text spoils the first code.
        self.assertEqual(c.auth("PUT", "/verify/phone", {"phoneNumber": {"id": 3},
                                                         "mode": "sms"})[0], 200)
        self.assertEqual(c.auth("POST", "/verify/phone/securitycode",
                                {"phoneNumber": {"id": 3}, "securityCode": {"code": "135790"},
                                 "mode": "sms"})[0], 400)

        c = self.started("older@example.com")
        self.assertEqual(c.auth("GET", "")[0], 200)
        self.assertEqual(c.auth("POST", "/verify/phone/securitycode",
                                {"phoneNumber": {"id": 3}, "securityCode": {"code": "135790"},
                                 "mode": "sms"})[0], 409)

    def test_refusal_flags(self):
        c = self.started("flags@example.com")
        for phone_id, flag in [(1, "tooManyCodesSent"), (2, "securityCodeCooldown"),
                               (4, "securityCodeLocked")]:
            with self.subTest(flag):
                status, answer, _ = c.auth("PUT", "/verify/phone",
                                           {"phoneNumber": {"id": phone_id}, "mode": "sms"})
                self.assertEqual((status, answer["securityCode"][flag]), (200, True))
        self.assertEqual(c.auth("POST", "/verify/phone/securitycode",
                                {"phoneNumber": {"id": 1}, "securityCode": {"code": "135790"},
                                 "mode": "sms"})[0], 400, "nothing was texted")


class TextRouteTroubleTest(SimulatorCase):
    """Answers to a text that text nothing, a push refused for now, and the
    device code still taken after a text went."""
    state = {"accounts": [
        account(trusted_phones=[{"id": 1, "number": "+49 1", "refuse": "busy"},
                                {"id": 2, "number": "+49 2", "refuse": "html"},
                                {"id": 3, "number": "+49 3", "refuse": "no_content"},
                                {"id": 4, "number": "+49 4", "refuse": "empty"},
                                {"id": 5, "number": "+49 5", "refuse": "list"},
                                {"id": 6, "number": "+49 6"}]),
        account(apple_id="busy@example.com", device_push="busy"),
    ]}

    def started(self, name):
        c = self.client()
        self.assertEqual(c.sign_in(name, "Geheim-123")[0], 409)
        return c

    def test_answers_that_text_nothing(self):
        c = self.started("anna@example.com")
        # A page comes back as text (no JSON), nothing as None.
        cases = [(1, 503, "page"), (2, 200, "page"), (3, 204, None), (4, 200, None),
                 (5, 200, [])]
        for phone_id, want, body in cases:
            with self.subTest(phone_id=phone_id):
                status, answer, _ = c.auth("PUT", "/verify/phone",
                                           {"phoneNumber": {"id": phone_id}, "mode": "sms"})
                self.assertEqual(status, want)
                if body == "page":
                    self.assertTrue(isinstance(answer, str) and answer.startswith("<"))
                else:
                    self.assertEqual(answer, body)
                self.assertEqual(c.auth("POST", "/verify/phone/securitycode",
                                        {"phoneNumber": {"id": phone_id},
                                         "securityCode": {"code": "135790"},
                                         "mode": "sms"})[0], 400, "nothing was texted")

    def test_device_code_after_a_text(self):
        c = self.started("anna@example.com")
        self.assertEqual(c.auth("PUT", "/verify/trusteddevice/securitycode")[0], 202)
        self.assertEqual(c.auth("PUT", "/verify/phone", {"phoneNumber": {"id": 6},
                                                         "mode": "sms"})[0], 200)
        # The late device code is not the phone route's, but still the device's.
        self.assertEqual(c.auth("POST", "/verify/phone/securitycode",
                                {"phoneNumber": {"id": 6}, "securityCode": {"code": "123456"},
                                 "mode": "sms"})[0], 400)
        self.assertEqual(c.auth("POST", "/verify/trusteddevice/securitycode",
                                {"securityCode": {"code": "123456"}})[0], 409)
        self.assertEqual(c.auth("GET", "/2sv/trust")[0], 204)

    def test_push_refused_for_now(self):
        c = self.started("busy@example.com")
        status, answer, msg = c.auth("PUT", "/verify/trusteddevice/securitycode")
        self.assertEqual((status, msg["Content-Type"]), (503, "text/html"))
        self.assertTrue(msg["scnt"], "the sign-in goes on")
        self.assertEqual(c.auth("POST", "/verify/trusteddevice/securitycode",
                                {"securityCode": {"code": "123456"}})[0], 400)


class FaultAfterTest(SimulatorCase):
    state = {"accounts": [account(verification="none")], "faults": [
        {"path": "/setup/ws/1/validate", "status": 503, "body": "busy", "after": 1, "times": 1},
    ]}

    def test_after_lets_requests_pass_first(self):
        c = self.client()
        got = [c.setup("POST", "/validate")[0] for _ in range(3)]
        self.assertEqual(got, [421, 503, 421])


class CookieFloodTest(SimulatorCase):
    state = {"accounts": [account(verification="none")], "faults": [
        {"path": "/setup/ws/1/validate", "set_cookies": 3, "times": 2},
    ]}

    def test_flood_adds_new_cookies_to_the_answer(self):
        c = self.client()
        for _ in range(2):
            self.assertEqual(c.setup("POST", "/validate")[0], 421, "served as usual")
        flood = {k: v for k, v in c.cookies.items() if k.startswith("Flood")}
        self.assertEqual(sorted(flood), [f"Flood{n}" for n in range(1, 7)])
        self.assertTrue(all(v == "x" * 4000 for v in flood.values()))
        c.cookies.clear()
        c.setup("POST", "/validate")
        self.assertEqual(c.cookies, {}, "after the fault ran out")


class CommandLineTest(unittest.TestCase):
    def test_port_log_and_sigterm(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            log = os.path.join(d, "log.jsonl")
            with open(state, "w") as f:
                json.dump({"accounts": [account(verification="none")]}, f)
            proc = subprocess.Popen([sys.executable, SIM_SCRIPT, "--state", state, "--port", "0",
                                     "--log", log], stdout=subprocess.PIPE, text=True)
            try:
                port = int(proc.stdout.readline())
                self.assertGreater(int(proc.stdout.readline()), 0, "the China port")
                c = Client(port)
                c.sign_in("anna@example.com", "Geheim-123")
                c.account_login()
                c.findme("/playSound", {"device": "own1", "subject": "Pingolo",
                                        "clientContext": {"fmly": True}})
                c.close()
                with open(log) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines, [
                    '{"event": "connect", "conn": 1, "server": "main"}',
                    '{"event": "request", "conn": 1, "method": "POST", '
                    '"path": "/appleauth/auth/signin/init", "status": 200}',
                    '{"event": "request", "conn": 1, "method": "POST", '
                    '"path": "/appleauth/auth/signin/complete", "status": 200, '
                    '"query": {"isRememberMeEnabled": "true"}}',
                    '{"event": "request", "conn": 1, "method": "POST", '
                    '"path": "/setup/ws/1/accountLogin", "status": 200, "query": '
                    '{"clientBuildNumber": "2534Project66", "clientMasteringNumber": "2534B22", '
                    '"clientId": "x"}}',
                    '{"event": "connect", "conn": 2, "server": "findme"}',
                    '{"event": "request", "conn": 2, "method": "POST", '
                    '"path": "/fmipservice/client/web/playSound", "status": 200, '
                    '"query": {"dsid": "111"}, "body": '
                    '{"device": "own1", "subject": "Pingolo", "clientContext": {"fmly": true}}}',
                ])
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=10), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
                proc.stdout.close()

    def test_bad_state_file(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            with open(state, "w") as f:
                f.write('{"accounts": [{"apple_id": "a"}]}')
            r = subprocess.run([sys.executable, SIM_SCRIPT, "--state", state],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual((r.returncode, r.stdout), (2, ""))
            self.assertIn("bad state file", r.stderr)


if __name__ == "__main__":
    unittest.main()
