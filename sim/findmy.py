"""Find My (/fmipservice/client/web): the device list and playSound, for a
trusted web session of the setup service. Served from a port of its own."""

import time

from reply import Reply
from state import rand_token, web_session

FMIP = "/fmipservice/client/web"


class FindMy:
    ROUTES = {
        ("POST", FMIP + "/initClient"): "find_devices",
        ("POST", FMIP + "/refreshClient"): "refresh_devices",
        ("POST", FMIP + "/playSound"): "play_sound",
    }

    def __init__(self, request):
        self.request = request
        self.state = request.state

    def session(self):
        ws = web_session(self.request)
        if ws is None or not ws.trusted:
            raise Reply(450, {"statusCode": "450", "error": "Authentication required for Account"})
        return ws

    def body(self):
        bad = Reply(400, {"statusCode": "400"})
        body = self.request.json_body(bad)
        ctx = body.get("clientContext", {})
        if not isinstance(ctx, dict):
            raise bad
        return body, ctx.get("fmly") is True

    def device_answer(self, account, family, fm=None):
        """The device list; with the Find My session `fm` it is counted as one
        of the answers that may still show the family loading."""
        content = [d for d in account.devices
                   if family or not (isinstance(d, dict) and d.get("fmlyShare"))]
        user_info = account.user_info
        rounds = account.family_loading_rounds
        if fm is not None and (rounds > 0 or account.member_loading_rounds):
            fm.answers += 1
            fm.fetch_answers += 1

            def loading(key):
                count = account.member_loading_rounds.get(key, rounds)
                if isinstance(count, list):
                    return fm.fetch_answers <= count[min(max(fm.fetches, 1), len(count)) - 1]
                return fm.answers <= count

            def owner(d):
                return str(d.get("ownerDsid") or d.get("dsid") or "")

            content = [d for d in content
                       if not (isinstance(d, dict) and d.get("fmlyShare")
                               and (fm.answers <= rounds or loading(owner(d))))]
            if not fm.refreshed:
                content = [dict(d, deviceStatus="203")
                           if isinstance(d, dict) and d.get("deviceStatus") == "200" else d
                           for d in content]
            members = (user_info or {}).get("membersInfo") if isinstance(user_info, dict) else None
            if isinstance(members, dict):
                user_info = dict(user_info, membersInfo={
                    k: dict(v, deviceFetchStatus="LOADING" if loading(k) else "DONE")
                    if isinstance(v, dict) else v for k, v in members.items()})
        answer = {"statusCode": "200", "content": content}
        if user_info is not None:
            answer["userInfo"] = user_info
        answer["serverContext"] = {"callbackIntervalInMS": 2000, "prsId": account.dsid,
                                   "serverTimestamp": int(time.time() * 1000),
                                   "timezone": {"tzName": "Europe/Berlin"}}
        return answer

    def find_devices(self):
        ws = self.session()
        _, family = self.body()
        with self.state.lock:
            ws.findme.fetches += 1
            ws.findme.fetch_answers = 0
            return self.device_answer(ws.account, family, ws.findme)

    def refresh_devices(self):
        ws = self.session()
        _, family = self.body()
        with self.state.lock:
            ws.findme.refreshed = True
            return self.device_answer(ws.account, family, ws.findme)

    def play_sound(self):
        ws = self.session()
        body, family = self.body()
        device_id = body.get("device")
        device = None
        if device_id is not None:
            device = next((d for d in ws.account.devices
                           if isinstance(d, dict) and d.get("id") == device_id), None)
        if device is None or (device.get("fmlyShare") and not family):
            raise Reply(500, {"statusCode": "500"})
        answer = self.device_answer(ws.account, family)
        return Reply(200, answer, [
            ("Set-Cookie", f'X-APPLE-WEBAUTH-FMIP="Hg=={rand_token(24)}"; Path=/; HttpOnly'),
        ])
