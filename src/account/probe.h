// The reachability probe run before the service is asked: whether a TCP
// connection to a known endpoint opens at all.
#pragma once

#include <vector>

#include "endpoints.h"

// True when a TCP connection to one of the probe endpoints can be opened.
bool has_internet();
// The probe behind has_internet: tries `endpoints` in order, each with its own
// `timeout_ms` for connecting (to every address its name resolves to, in
// turn); true at the first connection, which is closed at once without
// sending anything. Name resolution itself is not bounded.
bool probe_endpoints(const std::vector<probe_endpoint>& endpoints, long timeout_ms);
