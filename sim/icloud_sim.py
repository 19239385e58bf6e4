#!/usr/bin/env python3
"""Local stand-in for the iCloud web services that Pingolo talks to.

Serves the identity service (SRP sign-in, two-factor code, trust), the setup
service (accountLogin, validate, legacy two-step) and Find My (device list,
playSound) over plain HTTP on 127.0.0.1, from a JSON state file. Standard
library only.

    python3 sim/icloud_sim.py --state STATE.json [--port N] [--log LOG.jsonl]

Once it accepts connections it prints the port alone on the first line of
standard output and the China setup port on the second; it runs until killed. See sim/README.md for the state file,
the log and the faults.

The services live in identity.py, setup_service.py and findmy.py, the HTTP
side in server.py, accounts and sessions in state.py, SRP in srp.py.
"""

import argparse
import json
import signal
import sys
import threading

from server import Log, Server
from state import State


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
    # The main port, then the China setup port (PINGOLO_SANDBOX_CN_URL).
    print(f"{server.server_address[1]}\n{server.cn_port()}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except (SystemExit, KeyboardInterrupt):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
