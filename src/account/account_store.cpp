#include "account/account_store.h"

#include "files.h"
#include "output.h"
#include "pingolo.h"

std::string load_apple_id() {
  std::optional<std::string> content = read_file(ID_FILE);
  if (!content || !valid_utf8(*content)) return "";
  return trimmed(*content);
}

void save_apple_id(const std::string& aid) {
  // Replaced as a whole, so a crash while saving leaves the old Apple ID or
  // the new one, never a part of either.
  write_file_atomically(ID_FILE, trimmed(aid));
}

void cmd_apple_id() {
  print_line(load_apple_id());
}
