// Reading the account record the service answers accountLogin and validate
// with (and the part of it the saved session keeps).
#pragma once

#include "json.h"

// Where an account record holds the account's dsid: the `dsid` member of its
// `dsInfo` object. Null when the record or dsInfo is no object or holds none.
// Every reader of the account's dsid goes through here; what a reader then
// accepts as a dsid is its own business (see its callers).
const json* account_dsid_member(const json& account);
