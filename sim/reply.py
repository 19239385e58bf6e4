"""How a service answers a request: a Reply, raised or returned."""

import email.utils
import time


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

