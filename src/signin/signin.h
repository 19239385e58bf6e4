// Interactive sign-in: the `auth_interactive` command.
#pragma once

// Shows the login dialog, saves what was typed (Apple ID file, keychain) before
// any attempt, opens the session under a waiting window and, when the service
// asks for it, takes the verification code through the code dialog and has it
// verified on that same session. Prints exactly one line: "ok" or an error
// line ("error:Abgebrochen" when the user backed out of any window, the
// waiting windows included). Only the login dialog itself failing to open
// (no display) is left to the caller.
void cmd_auth_interactive();
