#include "account/account_store.h"

#include "data_folder.h"
#include "files.h"
#include "text.h"

namespace {

// An Apple ID is an e-mail address or a phone number; anything much longer is
// not one, and would only burden the keychain with it.
constexpr size_t MAX_ID_FILE_SIZE = 1024;

}  // namespace

std::string load_apple_id() {
  std::optional<std::string> content = read_file(ID_FILE, MAX_ID_FILE_SIZE);
  if (!content || !valid_utf8(*content)) return "";
  return trimmed(*content);
}

void save_apple_id(const std::string& aid) {
  // Replaced as a whole, so a crash while saving leaves the old Apple ID or
  // the new one, never a part of either.
  write_file_atomically(ID_FILE, trimmed(aid));
}
