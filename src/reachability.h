// The reachability probe's verdict, for the commands that no longer wait for
// it before asking the service (account/open_api.cpp starts it). The probe
// runs beside the first connection to the service, and its verdict counts
// only while no connection to the service has got through: when that
// connection fails before a byte of the request was sent, and when the
// answer comes from the saved session without asking the service at all. So
// a working network costs one connection wait, not the probe's and then the
// service's. A probe that fails never ends a connection being opened: the
// connection has its own connect timeout, and when it gets through the
// network is up, whichever of the two was faster. Safe to call from any
// thread.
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
