/*
 * Decodes, checks, cleans and converts text held as plain bytes. decode_utf8 is the one strict
 * decoder: valid_utf8 repeats it to the end of the text, and next_code_point wraps it for trimmed,
 * putting a replacement where it refuses. make_one_line matches byte patterns instead and works in
 * place, with one_line as its copying form. Base64 is encoded by OpenSSL but decoded by hand here,
 * where malformed text raises a failure. The functions share no changing state, so they can be
 * called in any order.
 */
#include "text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include "failure.h"

namespace {

// White_Space in the Unicode character database.
bool is_unicode_space(unsigned cp) {
  static constexpr unsigned singles[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (cp >= 0x2000 && cp <= 0x200A) ||
         std::find(std::begin(singles), std::end(singles), cp) != std::end(singles);
}

}  // namespace

unsigned next_code_point(std::string_view s, size_t& i) {
  // Relies on decode_utf8 leaving i alone when it refuses, so that the step below skips exactly
  // one byte and a loop over broken text still ends.
  if (auto cp = decode_utf8(s, i)) return *cp;
  ++i;
  return 0xFFFD;
}

// The lead byte carries the length and the top bits, each following byte six more. U+00E4 gives
// 0xC0 | 3 and 0x80 | 0x24, that is C3 A4. The range is not checked, so cp has to be a valid code
// point.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void make_one_line(std::string& s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Write position. Each round writes one byte and reads at least one, so w never overtakes r and
  // the text can be changed in place.
  size_t w = 0;
  for (size_t r = 0; r < s.size();) {
    unsigned char c = byte(r);
    size_t control = 0;  // length of the control character at r
    // Matching bytes is enough in valid UTF-8, since C2 and E2 occur there only as lead bytes.
    // U+0085 is C2 85 and becomes one space; CR LF are two characters and become two.
    if (c < 0x20 || c == 0x7F)
      control = 1;
    else if (c == 0xC2 && r + 1 < s.size() && byte(r + 1) >= 0x80 && byte(r + 1) <= 0x9F)
      control = 2;
    else if (c == 0xE2 && r + 2 < s.size() && byte(r + 1) == 0x80 &&
             (byte(r + 2) == 0xA8 || byte(r + 2) == 0xA9))
      control = 3;
    if (control) {
      s[w++] = ' ';
      r += control;
    } else {
      s[w++] = s[r++];
    }
  }
  s.resize(w);
}

std::string one_line(std::string_view text) {
  std::string s(text);
  make_one_line(s);
  return s;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t i = begin;
    if (!is_unicode_space(next_code_point(text, i))) break;
    begin = i;
  }
  while (end > begin) {
    // Step back to the start of the last UTF-8 sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    // The i != end test keeps a stray continuation byte: in "a \x80" the step back lands on the
    // space, which decodes to one byte and ends short of the end, so nothing is cut.
    if (!is_unicode_space(next_code_point(text, i)) || i != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Needs i < text.size(), as the lead byte is read before any length check. i moves only after the
// last check has passed.
std::optional<char32_t> decode_utf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead < 0x80             ? 1
                  : (lead & 0xE0) == 0xC0 ? 2
                  : (lead & 0xF0) == 0xE0 ? 3
                  : (lead & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (length == 0 || i + length > text.size()) return std::nullopt;
  // Masks off the length bits of the lead byte: 0x7F >> 2 leaves 0x1F for two bytes, 0x0F for
  // three and 0x07 for four.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length. A smaller value would have fitted a shorter form: C0 80 decodes to 0, below
  // 0x80, and is refused.
  static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (!decode_utf8(text, i)) return false;
  return true;
}

std::string hex_text(std::string_view bytes, hex_case letters) {
  const char* hex_digits = letters == hex_case::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // The unsigned type matters: a negative char shifted right would give a negative index.
  for (unsigned char c : bytes) {
    out += hex_digits[c >> 4];
    out += hex_digits[c & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // but does not count. One byte needs 5, and the resize below cuts that to 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t end = text.size();
  size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) --end, ++pad;
  // Padding may be left out, but if present it must fill the last group: "YQ" and "YQ==" both
  // pass, "YQ=" does not.
  if ((end + pad) % 4 != 0 && pad != 0) throw failure("Ungültige Antwort von iCloud (Base64)");
  // A single character left over holds six bits, too few for a byte.
  if (end % 4 == 1) throw failure("Ungültige Antwort von iCloud (Base64)");
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    int v = value(text[i]);
    if (v < 0) throw failure("Ungültige Antwort von iCloud (Base64)");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "YW" acc is 24 * 64 + 22 = 1558 with 12 bits; 1558 >> 4 = 97 gives "a" and four bits
    // wait for the next character. Older bits pushed up in acc are masked off, and those left at
    // the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string ascii_lower(std::string s) {
  // Compares plain ranges instead of asking the locale, so the bytes of a UTF-8 sequence stay
  // untouched.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimmed_ascii(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // Empty or all blank. Past this point a last character to keep surely exists, so e needs no
  // check.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
