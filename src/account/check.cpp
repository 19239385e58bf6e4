// The `check` command.
#include "account/open_api.h"
#include "output.h"

void cmd_check() {
  // Asks the service whether the saved session lives; every problem but a
  // missing network means a sign-in is needed.
  opened_api opened = open_verified_api(session_purpose::status);
  if (opened.api)
    print_line("ok");
  else
    print_line(opened.problem == open_problem::no_internet ? "no_internet" : "needs_auth");
}
