// Reading the account record the service answers accountLogin and validate
// with (and the part of it the saved session keeps).
#pragma once

#include <string>

#include "endpoints.h"
#include "json.h"

// Where an account record holds the account's dsid: the `dsid` member of its
// `dsInfo` object. Null when the record or dsInfo is no object or holds none.
// The client's readers of the account's dsid go through here; what a reader
// then accepts as a dsid is its own business (see its callers). The device
// list reads the dsid of the record it is handed under its own rule
// (findmy/summary.cpp).
const json* account_dsid_member(const json& account);

// Whether the record says the session still waits for a code of the given
// verification (hsaVersion 2: two-factor, 1: two-step): the challenge is
// required, or the browser is not trusted yet.
bool verification_pending(const json& account, int version);
// Whether it waits for a code of either kind.
bool any_verification_pending(const json& account);

// A record of a verified session: it names the account (dsid) and waits for
// no code of either kind.
bool verified_record(const json& account);

// Whether a service URL kept in the saved session may be used as it stands:
// HTTPS (plain HTTP where the endpoints allow it), no user name or password
// in it, and a host that is one of the endpoints' service domains or below
// one. The session cookies go wherever it points, so an edited file must not
// steer them elsewhere.
bool trusted_service_url(const std::string& url, const service_endpoints& ep);
