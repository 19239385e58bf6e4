#include "account/account_store.h"

#include <string_view>

#include "files.h"
#include "output.h"
#include "pingolo.h"

namespace {

// Strict UTF-8, the text encoding of the platform: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length;
    unsigned min;
    unsigned cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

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
