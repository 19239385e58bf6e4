// Inside the iCloud client: the sign-in steps the Find My part uses. Only
// src/icloud/ includes this.
#pragma once

#include "icloud/connection.h"

// Mends a session that Find My refused (450, 421): accountLogin with the
// saved tokens, else one password sign-in with the trust token. Never asks
// for a code; a session that then waits for one is a needs_code failure.
void mend_session(icloud_connection& s);

// A failure while the account still waits for a code (a handle opened
// without checking that, used for Find My).
void ensure_verified(const icloud_connection& s);
