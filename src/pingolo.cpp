#include "pingolo.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "commands.h"
#include "data_folder.h"
#include "deadline.h"
#include "endpoints.h"
#include "failure.h"
#include "output.h"

namespace {

const char usage_text[] =
    "\n"
    "Pingolo backend \xE2\x80\x94 talks directly to Apple's iCloud Find My API.\n"
    "Session is saved and reused for ~2 months before re-auth is needed.\n"
    "\n"
    "Commands:\n"
    "  check              \xE2\x86\x92 \"ok\" | \"needs_auth\"\n"
    "  apple_id           \xE2\x86\x92 saved Apple ID (or empty string)\n"
    "  auth_interactive   \xE2\x86\x92 GUI login + 2FA (single session); \"ok\" | \"error:<msg>\"\n"
    "  list               \xE2\x86\x92 JSON array of devices\n"
    "  play <device_id>   \xE2\x86\x92 play sound; prints \"ok\" | \"error:<msg>\"\n"
    "\n";

struct command {
  std::string_view word;
  int min_args;  // including the command word
  std::function<void(char** argv)> run;
  // The command needs the data folder: without it, the run ends with status
  // 1 and the reason on standard error, before anything is printed.
  bool needs_data_folder;
  // Set for the commands whose whole run is bounded by the deadline: their
  // answer line to a failure, given `why`. The dispatcher answers with it
  // when the deadline passes with nothing printed.
  std::function<std::string(const std::string& why)> failure_answer = nullptr;
};

const std::string timeout_text = "Zeit\u00fcberschreitung";

// Looked up in this order; the first exact, case-sensitive match runs.
const std::vector<command>& command_table() {
  static const std::vector<command> table = {
      {"check", 1, [](char**) { cmd_check(); }, true, check_failure_answer},
      {"apple_id", 1, [](char**) { cmd_apple_id(); }, false},
      {"auth_interactive", 1, [](char**) { cmd_auth_interactive(); }, true},
      {"list", 1, [](char**) { cmd_list(); }, true,
       [](const std::string& why) { return list_failure_answer(why); }},
      {"format_list", 1, [](char**) { cmd_format_list(); }, false},
      {"json_error", 1, [](char**) { cmd_json_error(); }, false},
      {"play", 2, [](char** a) { cmd_play(a[1]); }, true, play_failure_answer},
  };
  return table;
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw failure("Kein Home-Verzeichnis gefunden");
}

}  // namespace

std::string start_up() {
  // Standard output is written as bytes and every text here is UTF-8, so no
  // locale is consulted. Nothing in the program logs, and the HTTP library
  // stays silent unless asked, so there is no logging to switch off.
  start_service_deadline(endpoints().command_timeout_ms);
  std::string home;
  try {
    home = home_directory();
  } catch (const failure& e) {
    return e.what();
  }
  set_data_paths(home);
  try {
    create_data_folder();
  } catch (const failure& e) {
    return e.what();
  }
  return "";
}

int run_pingolo(int argc, char** argv) {
  int status = 1;
  try {
    std::string folder_problem = start_up();
    if (argc < 2) {
      std::fputs(usage_text, stdout);
    } else {
      std::string_view word = argv[1];
      const command* found = nullptr;
      for (const auto& c : command_table()) {
        if (c.word == word && argc >= c.min_args + 1) {
          found = &c;
          break;
        }
      }
      if (found && found->needs_data_folder && !folder_problem.empty()) {
        std::fprintf(stderr, "pingolo: %s\n", folder_problem.c_str());
      } else if (found) {
        if (found->failure_answer)
          answer_at_deadline(found->failure_answer(timeout_text),
                             endpoints().command_timeout_ms + DEADLINE_GRACE_MS);
        found->run(argv + 1);
        status = 0;
      } else {
        print_line("error:Unbekannter Befehl: " + std::string(word));
      }
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "pingolo: %s\n", e.what());
    status = 1;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("pingolo: unbekannter Fehler\n", stderr);
    status = 1;
  }
  // An answer that never reached the interface (a full disk, a closed
  // pipe) must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (status == 0) std::fputs("pingolo: Ausgabe kann nicht geschrieben werden\n", stderr);
    status = 1;
  }
  return status;
}
