"""The identity service (/appleauth/auth): SRP sign-in, the two-factor code
and the trust token."""

import base64
import json
import secrets

from reply import Reply, service_errors
from srp import APPLE, srp_proofs_match, srp_server_public, to_int
from state import (AUTH, DEFAULT_ITERATIONS, WIDGET_KEY, Handshake, SessionToken, SignIn,
                   country, rand_token)


def key_challenge(account):
    """The 409 body of an account protected by hardware security keys: the
    key challenge and the keys' names; no code is ever offered."""
    return {"authType": "hsa2",
            "fsaChallenge": {"challenge": rand_token(32), "keyHandles": [rand_token(16)],
                             "rpId": "apple.com", "allowedCredentials": rand_token(16)},
            "keyNames": account.key_names}


def locked_reply():
    """A locked account: only its owner can lift the lock (at iforgot)."""
    return Reply(403, service_errors(
        "-20209", "This Apple Account has been locked for security reasons. "
                  "Visit iForgot to reset your account."))


def security_code(account):
    return {"length": len(account.code), "tooManyCodesSent": False,
            "tooManyCodesValidated": False, "securityCodeLocked": False,
            "securityCodeCooldown": False}


def options_page(boot):
    """The 2026 sign-in page: the boot data is JSON inside a script element
    (with "</" escaped, as a page must), after another JSON script."""
    data = json.dumps(boot, ensure_ascii=False).replace("</", "<\\/")
    return ("<!DOCTYPE html>\n<html><head><title>Apple Account</title>\n"
            '<script type="application/json" class="config">{"direct": {"twoSV": {}}}</script>\n'
            f'<script type="application/json" class="boot_args">\n{data}\n</script>\n'
            "</head><body><div id=\"root\"></div></body></html>\n")


class Identity:
    ROUTES = {
        ("POST", AUTH + "/signin/init"): "signin_init",
        ("POST", AUTH + "/signin/complete"): "signin_complete",
        ("POST", AUTH + "/signin"): "signin_legacy",
        ("GET", AUTH): "auth_options",
        ("PUT", AUTH + "/verify/trusteddevice/securitycode"): "deliver_code",
        ("POST", AUTH + "/verify/trusteddevice/securitycode"): "verify_code",
        # The method the service takes is disputed: the account says which.
        ("PUT", AUTH + "/verify/phone"): "send_text",
        ("POST", AUTH + "/verify/phone"): "send_text",
        ("POST", AUTH + "/verify/phone/securitycode"): "verify_texted_code",
        ("GET", AUTH + "/2sv/trust"): "trust",
    }

    def __init__(self, request):
        self.request = request
        self.state = request.state

    def check_widget(self):
        headers = self.request.headers
        if (headers.get("X-Apple-Widget-Key") != WIDGET_KEY
                or headers.get("X-Apple-OAuth-Client-Id") != WIDGET_KEY):
            raise Reply(401, service_errors("-20001", "Missing or wrong widget key or client id"))

    def sign_in(self, second_factor=True):
        """The sign-in that a verify/trust request continues; needs the newest scnt.
        The second-factor steps refuse headers the web app does not send there."""
        self.check_widget()
        headers = self.request.headers
        if second_factor and headers.get("X-Apple-Auth-Attributes") is not None:
            raise Reply(400, service_errors("-20000", "Unexpected X-Apple-Auth-Attributes"))
        sess_id = headers.get("X-Apple-ID-Session-Id")
        sess = self.state.id_sessions.get(sess_id) if sess_id else None
        # Only a sign-in whose password proof passed may go on to the code.
        if sess is None or not sess.signed_in:
            raise Reply(401, service_errors("-20101", "Unknown or missing X-Apple-ID-Session-Id"))
        scnt = headers.get("scnt")
        if not scnt:
            raise Reply(401, service_errors("-20101", "Missing scnt"), sess.headers())
        if scnt != sess.scnt:
            raise Reply(403, service_errors("-20102", "Stale scnt"), sess.headers())
        return sess

    def signin_init(self):
        self.check_widget()
        bad = Reply(400, service_errors("-20000", "Malformed sign-in request"))
        body = self.request.json_body(bad)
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
            if account is not None and account.federated:
                raise Reply(403, service_errors("-22320", "Federated Authentication is required"))
            if account is not None:
                account.sign_ins += 1
                if account.locked("init"):
                    raise locked_reply()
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
            sess = SignIn(rand_token(24), account)
            self.state.id_sessions[sess.id] = sess
            self.state.handshakes[c] = Handshake(account, name, A, b, B, v, salt, sess.id)
            headers = sess.headers() + [("X-Apple-Auth-Attributes", rand_token(24))]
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
        body = self.request.json_body(bad)
        trust_tokens = body.get("trustTokens", [])
        if not isinstance(trust_tokens, list):
            raise bad
        with self.state.lock:
            hs = self.state.handshakes.pop(body.get("c"), None)
        if hs is None:
            raise wrong
        sess = self.state.id_sessions[hs.sign_in_id]
        wrong.headers = sess.headers()
        account = hs.account
        if account is None or body.get("accountName") != hs.name:
            raise wrong
        with self.state.lock:
            locked = account.locked("complete")
        if locked:
            raise locked_reply()
        try:
            m1 = base64.b64decode(body.get("m1", ""), validate=True)
            m2 = base64.b64decode(body.get("m2", ""), validate=True)
        except (ValueError, TypeError):
            raise wrong
        if not srp_proofs_match(hs.name.encode("utf-8"), hs.salt, hs.v, hs.A, hs.b, hs.B, m1, m2):
            raise wrong
        with self.state.lock:
            sess.signed_in = True
            trusted = account.verification == "none" or any(
                isinstance(t, str) and t in account.trust_tokens for t in trust_tokens)
            token = rand_token(48)
            self.state.session_tokens[token] = SessionToken(account)
            headers = sess.headers() + [
                ("X-Apple-Session-Token", token),
                ("X-Apple-ID-Account-Country", country(account)),
                ("X-Apple-TwoSV-Trust-Eligible", "true"),
            ]
        if trusted:
            return Reply(200, {"authType": "hsa2" if account.hsa_version == 2 else "non-sa"},
                         headers)
        if account.second_factor == "security_key":
            return Reply(409, key_challenge(account), headers)
        return Reply(409, {"authType": "hsa2" if account.hsa_version == 2 else "hsa"}, headers)

    def signin_legacy(self):
        self.check_widget()
        raise Reply(503, service_errors("-20209", "Service temporarily unavailable"))

    def auth_options(self):
        """The sign-in's options: the old JSON answer, or (2026) an HTML page
        with the same facts in its boot data. For an account without trusted
        devices, every fetch texts a code to the default number."""
        sess = self.sign_in(second_factor=False)
        account = sess.account
        phones = [p.record() for p in account.trusted_phones]
        if not account.has_trusted_devices:
            sess.text(account.trusted_phones[0].id)
        options = {
            "trustedDeviceCount": 1 if account.has_trusted_devices else 0,
            "trustedPhoneNumbers": phones,
            "securityCode": security_code(account),
            "authenticationType": "hsa2" if account.hsa_version == 2 else "hsa",
            "noTrustedDevices": not account.has_trusted_devices,
            "hideSendSMSCodeOption": account.hide_sms_option,
        }
        if phones:
            options["trustedPhoneNumber"] = phones[0]
        if account.options_answer == "json":
            return Reply(200, options, sess.headers())
        two_sv = {"authFactors": ["robocall", "sms", "generatedcode"]}
        if account.options_answer == "html":
            two_sv["bridgeInitiateData"] = {"phoneNumberVerification": options}
        else:
            two_sv["phoneNumberVerification"] = options
        boot = {"direct": {
            "twoSV": two_sv,
            "hasTrustedDevices": account.has_trusted_devices,
            "authInitialRoute": ("auth/verify/trusteddevice" if account.has_trusted_devices
                                 else "auth/verify/phone")}}
        return Reply(200, options_page(boot),
                     sess.headers() + [("Content-Type", "text/html;charset=UTF-8")])

    def deliver_code(self):
        sess = self.sign_in()
        if sess.account.second_factor == "security_key":
            raise Reply(409, key_challenge(sess.account), sess.headers())
        if sess.account.verification != "two_factor":
            raise Reply(400, {"service_errors": [{"code": "-28248",
                                                  "message": "No trusted devices"}],
                              "hasError": True}, sess.headers())
        if not sess.account.has_trusted_devices:
            raise Reply(400, {"service_errors": [{"code": "-28248",
                                                  "message": "No trusted devices"}],
                              "hasError": True}, sess.headers())
        # The push refused for now: the service's edge answers 503 with a
        # small page, and no code comes.
        if sess.account.device_push == "busy":
            raise Reply(503, "<html><body>Service Unavailable</body></html>", sess.headers()
                        + [("Content-Type", "text/html")])
        # A push that never arrives: accepted, and no code comes.
        sess.delivered = sess.account.device_push == "arrives"
        return Reply(202, {"trustedDeviceCount": 1,
                           "securityCode": {"length": len(sess.account.code),
                                            "tooManyCodesSent": False,
                                            "tooManyCodesValidated": False,
                                            "securityCodeLocked": False},
                           "noTrustedDevices": False}, sess.headers())

    def verify_code(self):
        sess = self.sign_in()
        headers = sess.headers()
        if sess.account.second_factor == "security_key":
            raise Reply(409, key_challenge(sess.account), headers)
        try:
            code = json.loads(self.request.raw_body)["securityCode"]["code"]
        except (ValueError, KeyError, TypeError):
            code = None
        if not sess.delivered or code != sess.account.code:
            raise Reply(400, {"service_errors": [{"code": "-21669",
                                                  "message": "Incorrect verification code."}],
                              "hasError": True}, headers)
        return self.code_accepted(sess, code)

    def code_accepted(self, sess, code):
        """The answer to a right code, on either route."""
        headers = sess.headers()
        account = sess.account
        # The account's terms or repair wait to be finished in a browser: the
        # code is echoed as valid, and the sign-in goes no further.
        if account.verify_status == 412:
            return Reply(412, {"securityCode": {"code": code, "valid": True}},
                         headers + [("X-Apple-Repair-Session-Token", rand_token(24))])
        sess.verified = True
        if account.verify_status == 204:
            return Reply(204, None, headers)
        # Today's answer to a right code: 409 with the code marked valid and a
        # session token, much like the 409 of signin/complete.
        token = rand_token(48)
        with self.state.lock:
            self.state.session_tokens[token] = SessionToken(account)
        return Reply(409, {"securityCode": {"code": code, "valid": True,
                                            "tooManyCodesSent": False,
                                            "tooManyCodesValidated": False,
                                            "securityCodeLocked": False}},
                     headers + [("X-Apple-Session-Token", token),
                                ("X-Apple-ID-Account-Country", country(account)),
                                ("X-Apple-Edp", "true")])

    def send_text(self):
        sess = self.sign_in()
        account = sess.account
        headers = sess.headers()
        if self.request.command != account.text_method:
            raise Reply(405, {"error": "method not allowed"}, headers)
        body = self.request.json_body(Reply(400, service_errors("-20000", "Malformed request"),
                                            headers))
        number = body.get("phoneNumber")
        phone_id = number.get("id") if isinstance(number, dict) else None
        phone = next((p for p in account.trusted_phones
                      if p.id == phone_id and type(p.id) is type(phone_id)), None)
        if phone is None:
            raise Reply(412, {"hasError": True}, headers)
        if body.get("mode") != "sms":
            raise Reply(400, service_errors("-20000", "Unsupported mode"), headers)
        code = security_code(account)
        # Answers that are no record of a text (a busy edge, a page, nothing,
        # an empty list): nothing is texted.
        odd = {"busy": (503, "<html><body>Service Unavailable</body></html>"),
               "html": (200, "<!DOCTYPE html><html><body>Apple Account</body></html>"),
               "no_content": (204, None), "empty": (200, b""), "list": (200, [])}
        if phone.refuse in odd:
            status, answer = odd[phone.refuse]
            extra = [("Content-Type", "text/html")] if isinstance(answer, str) else []
            raise Reply(status, answer, headers + extra)
        if phone.refuse == "-28248":
            raise Reply(500, {"service_errors": [{
                "code": "-28248",
                "message": "Verification codes can't be sent to this phone number at this "
                           "time. Please try again later."}], "hasError": True}, headers)
        flag = {"too_many_sent": "tooManyCodesSent", "cooldown": "securityCodeCooldown",
                "locked": "securityCodeLocked"}.get(phone.refuse)
        if flag:
            code[flag] = True
        else:
            sess.text(phone.id)
        return Reply(200, {"trustedPhoneNumbers": [p.record() for p in account.trusted_phones],
                           "phoneNumber": phone.record(), "mode": "sms",
                           "securityCode": code}, headers)

    def verify_texted_code(self):
        sess = self.sign_in()
        headers = sess.headers()
        try:
            body = json.loads(self.request.raw_body)
            phone_id = body["phoneNumber"]["id"]
            code = body["securityCode"]["code"]
            mode = body["mode"]
        except (ValueError, KeyError, TypeError):
            phone_id = code = mode = None
        if (sess.texted_to is None or phone_id != sess.texted_to or mode != "sms"
                or code != sess.sms_code):
            raise Reply(400, {"service_errors": [{"code": "-21669",
                                                  "message": "Incorrect verification code."}],
                              "hasError": True}, headers)
        return self.code_accepted(sess, code)

    def trust(self):
        sess = self.sign_in()
        headers = sess.headers()
        if not sess.verified:
            raise Reply(401, service_errors("-20101", "Not verified"), headers)
        account = sess.account
        trust_token = rand_token(48)
        session_token = rand_token(48)
        with self.state.lock:
            account.trust_tokens.add(trust_token)
            self.state.session_tokens[session_token] = SessionToken(account)
        return Reply(204, None, headers + [("X-Apple-TwoSV-Trust-Token", trust_token),
                                           ("X-Apple-Session-Token", session_token)])
