"""The setup service (/setup/ws/1): accountLogin turns a session token into a
web session (the X-APPLE-WEBAUTH-TOKEN cookie); validate, and the legacy
two-step code of a web session."""

from reply import Reply, http_date
from state import AUTH, WIDGET_KEY, WebSession, country, rand_token, web_session

SETUP = "/setup/ws/1"
CN_ORIGIN = "https://www.icloud.com.cn"


def account_record(request, account, trusted):
    """What accountLogin and validate answer (Find My reads its URL here)."""
    return {
        "dsInfo": {
            "dsid": account.dsid,
            "appleId": account.apple_id,
            "fullName": f"{account.first_name} {account.last_name}",
            "firstName": account.first_name,
            "lastName": account.last_name,
            "hsaVersion": account.hsa_version,
            "hsaEnabled": account.hsa_version > 0,
            "countryCode": country(account),
            "hasICloudQualifyingDevice": True,
        },
        "hsaChallengeRequired": not trusted,
        "hsaTrustedBrowser": trusted,
        "webservices": findme_services(request, account),
        "apps": {"find": {"canLaunchWithOneFactor": True}},
        "isExtendedLogin": True,
        "requestInfo": {"country": "DE", "timeZone": "GMT+1", "region": "BE"},
    }


def findme_services(request, account):
    if account.findme_status == "absent":
        return {}
    return {"findme": {"url": request.findme_url(), "status": account.findme_status}}


def check_region(request, account):
    """An account of iCloud in China mainland is served by the China host
    only: the international one answers 302 naming the China domain (and the
    China host the other way round)."""
    in_china = request.server.role == "cn"
    if (account.region == "CN") != in_china:
        raise Reply(302, {"domainToUse": "iCloud.com" if in_china else "iCloud.com.cn"})


class Setup:
    ROUTES = {
        ("POST", SETUP + "/accountLogin"): "account_login",
        ("POST", SETUP + "/validate"): "validate",
        ("GET", SETUP + "/listDevices"): "list_devices",
        ("POST", SETUP + "/sendVerificationCode"): "send_verification_code",
        ("POST", SETUP + "/validateVerificationCode"): "validate_verification_code",
    }

    def __init__(self, request):
        self.request = request
        self.state = request.state
        # The China host serves requests from the China web app only.
        if request.server.role == "cn" and request.headers.get("Origin") != CN_ORIGIN:
            raise Reply(403, {"success": False, "error": "Origin not allowed"})

    def session(self):
        ws = web_session(self.request)
        if ws is None:
            raise Reply(421, {"success": False, "error": "Missing X-APPLE-WEBAUTH-TOKEN cookie"})
        check_region(self.request, ws.account)
        return ws

    def account_login(self):
        body = self.request.json_body(Reply(400, {"success": False,
                                                  "error": "Invalid Session Token"}))
        token = body.get("dsWebAuthToken")
        if not isinstance(token, str) or not token:
            raise Reply(400, {"success": False, "error": "Invalid Session Token"})
        with self.state.lock:
            entry = self.state.session_tokens.get(token)
            if entry is None or not self.state.fresh(entry.issued):
                raise Reply(421, {"success": False, "error": "Authentication required for Account"})
            account = entry.account
            check_region(self.request, account)
            trust_token = body.get("trustToken")
            hsa_cookie = self.request.cookies().get("X-APPLE-WEBAUTH-HSA-TRUST")
            trusted = (account.verification == "none"
                       or (isinstance(trust_token, str) and trust_token in account.trust_tokens)
                       or (account.verification == "two_step"
                           and hsa_cookie in account.hsa_trust_cookies))
            cookie = f'"v=2:t={rand_token(32)}"'
            self.state.web_sessions[cookie] = WebSession(account, trusted)
        return Reply(200, account_record(self.request, account, trusted), [
            ("Set-Cookie", f"X-APPLE-WEBAUTH-TOKEN={cookie}; Path=/; HttpOnly"),
            ("Set-Cookie", f'X-APPLE-WEBAUTH-USER="v=1:s=0:d={account.dsid}"; '
                           f"Path=/; Expires={http_date(60 * 86400)}; HttpOnly"),
        ])

    def validate(self):
        ws = web_session(self.request)
        if ws is None:
            base = self.request.base_url()
            raise Reply(421, {
                "success": False,
                "error": "Missing X-APPLE-WEBAUTH-TOKEN cookie",
                "requestInfo": {"country": "DE", "timeZone": "GMT+1"},
                "configBag": {"urls": {
                    "accountLogin": base + SETUP + "/accountLogin",
                    "signIn": base + AUTH + "/signin?widgetKey=" + WIDGET_KEY,
                }},
            })
        check_region(self.request, ws.account)
        return account_record(self.request, ws.account, ws.trusted)

    def two_step_device(self, account, body):
        """The trusted device that a two-step request names (the body minus
        the code fields); {} when it names none."""
        record = {k: v for k, v in body.items() if k not in ("verificationCode", "trustBrowser")}
        if record and record not in account.trusted_devices:
            raise Reply(400, {"success": False, "error": "Unknown device"})
        return record

    def list_devices(self):
        ws = self.session()
        return {"devices": ws.account.trusted_devices}

    def send_verification_code(self):
        ws = self.session()
        body = self.request.json_body(Reply(400, {"success": False, "error": "Unknown device"}))
        if not self.two_step_device(ws.account, body):
            raise Reply(400, {"success": False, "error": "Unknown device"})
        ws.code_sent = True
        return {"success": True}

    def validate_verification_code(self):
        ws = self.session()
        invalid = Reply(400, {"success": False, "error": "Invalid code"})
        body = self.request.json_body(invalid)
        account = ws.account
        self.two_step_device(account, body)
        if account.verification != "two_step" or body.get("verificationCode") != account.code:
            raise invalid
        trust = f'"{rand_token(32)}"'
        with self.state.lock:
            ws.trusted = True
            account.hsa_trust_cookies.add(trust)
        return Reply(200, {"success": True}, [
            ("Set-Cookie", f"X-APPLE-WEBAUTH-HSA-TRUST={trust}; Path=/; "
                           f"Expires={http_date(60 * 86400)}; HttpOnly"),
        ])
