// The `apple_id` command.
#include "account/account_store.h"
#include "commands.h"
#include "output.h"
#include "text.h"

void cmd_apple_id() {
  // Whatever the file holds, the interface reads one line.
  print_line(one_line(load_apple_id()));
}
