"""What the simulator knows: the accounts and faults of the state file, and the
sessions it hands out, which live in memory and end with the process."""

import base64
import secrets
import threading
import time

from srp import APPLE, srp_password, srp_verifier, srp_x

DEFAULT_ITERATIONS = 20403
DEFAULT_SESSION_SECONDS = 3600

# What more than one service knows: the identity service's path and the
# widget key its clients send, and the account's country.
WIDGET_KEY = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d"
AUTH = "/appleauth/auth"
COUNTRY = "DEU"


def rand_token(nbytes=24):
    return secrets.token_urlsafe(nbytes)


def country(account):
    return "CHN" if account is not None and account.region == "CN" else COUNTRY


def web_session(request):
    """The web session of the request's WEBAUTH cookie (the setup service and
    Find My both ask)."""
    return request.state.web_session(request.cookies().get("X-APPLE-WEBAUTH-TOKEN"),
                                     request.query.get("dsid"))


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
        if self.verify_status not in (204, 409, 412):
            raise ValueError(f"{self.apple_id}: verify_status must be 204, 409 or 412")
        self.family_loading_rounds = int(rec.get("family_loading_rounds", 0))
        # A count per member, or a list of counts: one per family fetch in turn
        # (each initClient starts one anew), the last holding for later ones.
        self.member_loading_rounds = {
            str(k): [int(n) for n in v] if isinstance(v, list) else int(v)
            for k, v in rec.get("member_loading_rounds", {}).items()}
        if any(v == [] for v in self.member_loading_rounds.values()):
            raise ValueError(f"{self.apple_id}: member_loading_rounds lists need a count")
        self.region = rec.get("region", "")
        if self.region not in ("", "CN"):
            raise ValueError(f"{self.apple_id}: region must be CN or absent")
        self.second_factor = rec.get("second_factor", "code")
        if self.second_factor not in ("code", "security_key"):
            raise ValueError(f"{self.apple_id}: second_factor must be code or security_key")
        self.key_names = [str(k) for k in rec.get("key_names", [])]
        self.federated = bool(rec.get("federated", False))
        # Locked for security reasons: the sign-in step that says so, and how
        # many sign-ins (counted at signin/init) the account took before.
        self.lock = rec.get("lock", "")
        if self.lock not in ("", "init", "complete"):
            raise ValueError(f"{self.apple_id}: lock must be init, complete or absent")
        self.lock_after = int(rec.get("lock_after", 0))
        self.sign_ins = 0
        self.findme_status = rec.get("findme_status", "active")
        # The text-message route (two-factor accounts).
        self.trusted_phones = [TrustedPhone(p) for p in rec.get("trusted_phones", [])]
        self.sms_code = str(rec.get("sms_code", "135790"))
        if self.sms_code == self.code:
            raise ValueError(f"{self.apple_id}: sms_code must differ from code")
        self.options_answer = rec.get("options_answer", "json")
        if self.options_answer not in ("json", "html", "html_older"):
            raise ValueError(f"{self.apple_id}: options_answer must be json, html or html_older")
        self.device_push = rec.get("device_push", "arrives")
        if self.device_push not in ("arrives", "never", "busy"):
            raise ValueError(f"{self.apple_id}: device_push must be arrives, never or busy")
        self.text_method = rec.get("text_method", "PUT")
        if self.text_method not in ("PUT", "POST"):
            raise ValueError(f"{self.apple_id}: text_method must be PUT or POST")
        self.has_trusted_devices = bool(rec.get("has_trusted_devices", True))
        if not self.has_trusted_devices and not self.trusted_phones:
            raise ValueError(f"{self.apple_id}: an account without trusted devices needs a phone")
        self.hide_sms_option = bool(rec.get("hide_sms_option", False))
        p = srp_password(self.password, self.salt, self.iterations, self.protocol)
        self.verifier = srp_verifier(APPLE, srp_x(APPLE, self.salt, b"", p))
        self.trust_tokens = set()
        self.hsa_trust_cookies = set()

    def locked(self, step):
        """Whether `step` of the latest sign-in meets the lock."""
        return self.lock == step and self.sign_ins > self.lock_after

    @property
    def hsa_version(self):
        return {"none": 0, "two_step": 1, "two_factor": 2}[self.verification]


class TrustedPhone:
    """A trusted phone number: its id (not always 1), the number as the
    service masks it, and what the service answers to a text request for it."""

    REFUSALS = ("", "-28248", "too_many_sent", "cooldown", "locked",
                "busy", "html", "no_content", "empty", "list")

    def __init__(self, rec):
        self.id = rec["id"]
        self.number = str(rec["number"])
        self.refuse = rec.get("refuse", "")
        if self.refuse not in self.REFUSALS:
            raise ValueError(f"trusted phone {self.id}: refuse must be one of {self.REFUSALS}")

    def record(self):
        obfuscated = self.number.split(" ", 1)[-1]
        return {"id": self.id, "numberWithDialCode": self.number,
                "obfuscatedNumber": obfuscated, "lastTwoDigits": self.number[-2:],
                "pushMode": "sms"}


class Fault:
    def __init__(self, rec):
        self.path = rec["path"]
        self.status = rec.get("status")
        self.body = rec.get("body", "")
        # The body as bytes, for an answer no JSON text can hold (bytes that
        # are no UTF-8): hex digits, taking the place of `body`.
        if "body_hex" in rec:
            self.body = bytes.fromhex(rec["body_hex"])
        self.delay_ms = int(rec.get("delay_ms", 0) or 0)
        self.close = bool(rec.get("close", False))
        self.left = rec.get("times")  # None: every matching request
        self.after = int(rec.get("after", 0) or 0)  # matching requests that pass untouched first
        self.set_cookies = int(rec.get("set_cookies", 0) or 0)  # junk cookies added to the answer



class Handshake:
    """An SRP exchange between signin/init and signin/complete, named by its `c`.
    `account` is None for an unknown name, which still gets a plausible answer."""

    def __init__(self, account, name, A, b, B, v, salt, sign_in_id):
        self.account = account
        self.name = name
        self.A = A
        self.b = b
        self.B = B
        self.v = v
        self.salt = salt
        self.sign_in_id = sign_in_id


class SignIn:
    """One sign-in at the identity service, named by X-Apple-ID-Session-Id: the
    newest scnt, and how far the password and the second factor got."""

    def __init__(self, id, account):
        self.id = id
        self.account = account
        self.scnt = ""
        self.signed_in = False
        self.delivered = False
        self.verified = False
        # The text-message route: the number the latest code was texted to,
        # that code, and how many texts this sign-in sent.
        self.texted_to = None
        self.sms_code = None
        self.texts = 0

    def text(self, phone_id):
        """Texts a code to `phone_id`. The first text of a sign-in carries the
        account's sms_code; each later one a new code, which spoils the one
        before."""
        self.texts += 1
        self.texted_to = phone_id
        if self.texts == 1:
            self.sms_code = self.account.sms_code
        else:
            while True:
                code = f"{secrets.randbelow(10**6):06d}"
                if code not in (self.sms_code, self.account.sms_code, self.account.code):
                    break
            self.sms_code = code

    def headers(self):
        """Every identity answer hands out a new scnt; only the newest counts."""
        self.scnt = rand_token(18)
        return [("X-Apple-ID-Session-Id", self.id), ("scnt", self.scnt)]


class SessionToken:
    """An X-Apple-Session-Token (the dsWebAuthToken of accountLogin)."""

    def __init__(self, account):
        self.account = account
        self.issued = time.monotonic()


class FindMySession:
    """What Find My remembers of a web session while the family's devices load."""

    def __init__(self):
        self.answers = 0
        self.refreshed = False
        # The family fetches (one per initClient) and the answers of the last.
        self.fetches = 0
        self.fetch_answers = 0


class WebSession:
    """A session of the setup service, named by its X-APPLE-WEBAUTH-TOKEN value."""

    def __init__(self, account, trusted):
        self.account = account
        self.issued = time.monotonic()
        self.trusted = trusted
        self.code_sent = False
        self.findme = FindMySession()


class State:
    def __init__(self, doc):
        self.lock = threading.Lock()
        self.accounts = [Account(a) for a in doc.get("accounts", [])]
        self.session_seconds = float(doc.get("session_seconds", DEFAULT_SESSION_SECONDS))
        self.faults = [Fault(f) for f in doc.get("faults", [])]
        self.handshakes = {}      # c -> Handshake
        self.id_sessions = {}     # X-Apple-ID-Session-Id -> SignIn
        self.session_tokens = {}  # X-Apple-Session-Token -> SessionToken
        self.web_sessions = {}    # X-APPLE-WEBAUTH-TOKEN value -> WebSession
        self.cookies_set = 0      # junk cookies handed out by faults, for their names

    def next_cookie(self):
        with self.lock:
            self.cookies_set += 1
            return self.cookies_set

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

    def web_session(self, cookie, dsid):
        """The web session a WEBAUTH cookie value names, when still fresh and
        matching `dsid` (if not None)."""
        with self.lock:
            ws = self.web_sessions.get(cookie) if cookie else None
            if ws is None or not self.fresh(ws.issued):
                return None
            if dsid is not None and dsid != ws.account.dsid:
                return None
            return ws
