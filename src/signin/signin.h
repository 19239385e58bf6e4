// Interactive sign-in: the `auth_interactive` command.
#pragma once

void cmd_auth_interactive();
