// The reachability probe's verdict, for the commands that no longer wait for
// it before asking the service (account/open_api.cpp starts it). The probe
// runs beside the first connection to the service, and its verdict counts
// only while no connection to the service has got through: when that
// connection fails before a byte of the request was sent, and when the
// answer comes from the saved session without asking the service at all. So
// a working network costs one connection wait, not the probe's and then the
// service's, and a network that is down still answers when the probe has
// found it down. Safe to call from any thread.
#pragma once

#include <functional>

// Runs `probe` (true: an endpoint answered) on a thread of its own, for the
// verdict of this run; replaces an earlier one.
void start_reachability_probe(std::function<bool()> probe);

// A connection to the service got through: the network is up, whatever the
// probe finds.
void note_service_reached();

// True when the network counts as down: no connection to the service has got
// through and the probe found no endpoint. Waits for the probe when its
// verdict is not in yet. False when no probe was started.
bool network_down();

// Without waiting: true once the probe has found the network down and no
// connection to the service has got through.
bool network_found_down();

// A descriptor that turns readable when the probe's verdict comes in, for
// waiting on it beside other work; -1 when there is nothing to wait for (no
// probe, its verdict already in, or the service reached).
int reachability_fd();
