#include "output.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "text.h"

namespace {

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += hex_text(std::string{static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)});
}

// Whatever bytes a text holds, the document written stays valid UTF-8 (and
// valid JSON): malformed bytes are written as U+FFFD.
void write_string(std::string& out, std::string_view s, json_form form) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t start = i;
      unsigned cp = next_code_point(s, i);
      if (form == json_form::unescaped) {
        if (i - start == 1)  // a malformed byte
          append_utf8(out, cp);
        else
          out.append(s, start, i - start);
      } else if (cp > 0xFFFF) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (b < 0x20 || (b == 0x7F && form == json_form::ascii_only))
          append_u_escape(out, b);
        else
          out += static_cast<char>(b);
    }
  }
  out += '"';
}

// Where d1.d2…dn·10^exponent (the `digits` d1…dn) reads back against `v`: -1
// below it, 0 as `v` itself, 1 above. The text read has no decimal mark, so no
// locale can change it.
int compare_read_back(const std::string& digits, int exponent, double v) {
  std::string text = digits + 'e' + std::to_string(exponent - static_cast<int>(digits.size()) + 1);
  double read = std::strtod(text.c_str(), nullptr);
  return read < v ? -1 : read > v ? 1 : 0;
}

// `digits` (no leading zero) one unit of its last place up or down, keeping
// its length: 999 up is 100 with the exponent raised, 100 down is 999 with it
// lowered.
void step_last_digit(std::string& digits, int& exponent, bool up) {
  size_t i = digits.size();
  while (i > 0) {
    char& d = digits[--i];
    if (up ? d != '9' : d != '0') {
      d = static_cast<char>(d + (up ? 1 : -1));
      break;
    }
    d = up ? '0' : '9';
  }
  if (up && i == 0 && digits[0] == '0') {  // all nines became zeros
    digits[0] = '1';
    ++exponent;
  } else if (!up && digits[0] == '0') {  // 10…0 became 09…9
    digits.erase(0, 1);
    digits += '9';
    --exponent;
  }
}

// The shortest digits that read back as `v` (finite and above zero), the
// nearest to `v` when several of that length do, and the decimal exponent of
// the first: the digits of C++'s shortest std::to_chars, which the C++ library
// of macOS has only from macOS 13.3. The C library's correctly rounded printf
// and strtod give them on every system: for each length the nearest digits
// first and, when those fall outside the values that read back as `v` (a power
// of two is nearer to the double below it than to the one above), the next
// digits on the other side.
void shortest_digits(double v, std::string& digits, int& exponent) {
  char buf[32];
  for (int length = 1; length <= 17; ++length) {
    std::snprintf(buf, sizeof buf, "%.*e", length - 1, v);  // "d.ddde-xx"
    const char* p = buf;
    digits.clear();
    for (; *p && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') digits += *p;  // whatever the decimal mark
    exponent = std::atoi(p + 1);
    int side = compare_read_back(digits, exponent, v);
    if (side == 0) break;
    std::string other = digits;
    int other_exponent = exponent;
    step_last_digit(other, other_exponent, side < 0);
    if (compare_read_back(other, other_exponent, v) == 0) {
      digits = other;
      exponent = other_exponent;
      break;
    }
  }  // 17 digits always read back
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// A float in the shortest text that reads back to the same double: plain
// decimal with a trailing ".0" when whole, exponent form (at least two
// exponent digits) below 1e-4 and from 1e16 up: "0.0001", "1e-05", "1e+16",
// "1234567890123456.0", "-0.0", "5e-324".
void write_float(std::string& out, double v) {
  // The reader refuses NaN and infinities; these only come from our own values.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  bool negative = std::signbit(v);
  std::string digits = "0";
  int exponent = 0;
  if (v != 0) shortest_digits(std::fabs(v), digits, exponent);
  if (negative) out += '-';
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int mag = std::abs(exponent);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
}

void write_scalar(std::string& out, const json& v, json_form form) {
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    // The reader keeps an integer as an integer while it fits in 64 bits
    // (signed, or unsigned when not negative). A longer integer is read as the
    // nearest double and from then on is a float: 123456789012345678901 comes
    // out as 1.2345678901234568e+20, and digits past a double's precision are
    // lost. Nothing the service sends comes near that range.
    case json::value_t::number_float:
      write_float(out, v.get<double>());
      break;
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), form);
      break;
    default:
      out += "null";
      break;
  }
}

// Walks the document with its own stack, so that no nesting depth a reader
// accepted can exhaust the call stack here.
void write_value(std::string& out, const json& root, json_form form) {
  struct open_container {
    const json* value;
    size_t next;
  };
  std::vector<open_container> stack;
  const json* v = &root;
  for (;;) {
    if (v->is_array() || v->is_object()) {
      out += v->is_array() ? '[' : '{';
      stack.push_back({v, 0});
    } else {
      write_scalar(out, *v, form);
    }
    v = nullptr;
    while (!v && !stack.empty()) {
      auto& top = stack.back();
      bool is_array = top.value->is_array();
      size_t size = top.value->size();
      if (top.next == size) {
        out += is_array ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ", ";
      if (is_array) {
        v = &top.value->get_ref<const json::array_t&>()[top.next];
      } else {
        const auto& member = *(top.value->get_ref<const json::object_t&>().begin() + top.next);
        write_string(out, member.first, form);
        out += ": ";
        v = &member.second;
      }
      ++top.next;
    }
    if (!v) return;
  }
}

}  // namespace

std::string to_json_text(const json& value, json_form form) {
  std::string out;
  write_value(out, value, form);
  return out;
}

namespace {

// Who answers: 0 nobody yet, 1 the command, 2 the deadline. Lock-free, so
// the signal handler may take it.
std::atomic<int> answered{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::string deadline_answer;  // set before the timer starts, never changed after

const char deadline_note[] = "pingolo: Frist abgelaufen, Befehl abgebrochen\n";

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe only: an atomic, write and _exit; the answer was
// formatted before the timer started.
extern "C" void on_deadline(int) {
  int none = 0;
  if (!answered.compare_exchange_strong(none, 2)) return;
  write_all(STDOUT_FILENO, deadline_answer.data(), deadline_answer.size());
  write_all(STDERR_FILENO, deadline_note, sizeof deadline_note - 1);
  _exit(0);
}

}  // namespace

void answer_at_deadline(std::string answer, long ms) {
  if (ms <= 0) return;
  deadline_answer = std::move(answer) + "\n";
  struct sigaction sa {};
  sa.sa_handler = on_deadline;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // when the command answered first, it goes on undisturbed
  sigaction(SIGALRM, &sa, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = ms / 1000;
  timer.it_value.tv_usec = (ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_answer_at_deadline() {
  itimerval none{};
  setitimer(ITIMER_REAL, &none, nullptr);
}

void print_line(std::string_view text) {
  int none = 0;
  if (!answered.compare_exchange_strong(none, 1) && none == 2) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}
