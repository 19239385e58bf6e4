// The `apple_id` command.
#include "account/account_store.h"
#include "commands.h"
#include "output.h"

void cmd_apple_id() {
  print_line(load_apple_id());
}
