// The `check` command.
#include "account/open_api.h"
#include "commands.h"
#include "output.h"

std::string check_failure_answer(const std::string&) {
  return CHECK_FAILED;
}

void cmd_check() {
  // Asks the service whether the saved session lives.
  print_line(check_answer(make_api(session_purpose::status)));
}
