// The `check` command.
#include "account/open_api.h"
#include "output.h"

void cmd_check() {
  // Asks the service whether the saved session lives.
  print_line(check_answer(open_verified_api(session_purpose::status)));
}
