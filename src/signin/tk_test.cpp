// The Tcl/Tk layer on the test display: text passed as words is never run as
// Tcl, texts come back as UTF-8, and failures inside callbacks come back as
// C++ failures.
#include "signin/tk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "failure.h"
#include "files.h"
#include "gui_driver.h"
#include "signin/clipboard_code.h"
#include "support.h"

namespace {

using tkui::tk_app;

// Tk hands characters above U+FFFF over as surrogate halves of three bytes.
TEST(TkText, SurrogateHalvesFromTclJoin) {
  const std::string bold_one = "\U0001D7CF";              // F0 9D 9F 8F
  const std::string halves = "\xED\xA0\xB5\xED\xBF\x8F";  // D835 DFCF
  const struct {
    const char* name;
    std::string from_tcl, utf8;
  } cases[] = {
      {"pair", halves, bold_one},
      {"pairs among text", "a" + halves + "b" + halves, "a" + bold_one + "b" + bold_one},
      {"lone high half", "\xED\xA0\xB5x", "\xED\xA0\xB5x"},
      {"lone low half", "\xED\xBF\x8F", "\xED\xBF\x8F"},
      {"halves the wrong way round", "\xED\xBF\x8F\xED\xA0\xB5", "\xED\xBF\x8F\xED\xA0\xB5"},
      {"plain UTF-8", "\u00e4\u2192" + bold_one, "\u00e4\u2192" + bold_one},
  };
  for (const auto& c : cases) EXPECT_EQ(tkui::utf8_from_tcl(c.from_tcl), c.utf8) << c.name;
  std::string six;
  for (int i = 0; i < 6; ++i) six += halves;
  EXPECT_TRUE(is_code_to_take(tkui::utf8_from_tcl(six), ""));
}

TEST(TkApp, WordsAndVariablesAreNeverParsedAsTcl) {
  NEED_DISPLAY();
  const std::string hostile[] = {"[exit 7]",
                                 "$undefined_var",
                                 "{unbalanced \\ \"q",
                                 "a;b\nc",
                                 "100% \u00FCber \u2013 \xF0\x9F\x98\x80",
                                 ""};
  tk_app tk;
  tk.call({"ttk::label", ".l"});
  for (const auto& text : hostile) {
    tk.call({".l", "configure", "-text", text});
    EXPECT_EQ(tk.call({".l", "cget", "-text"}), text) << "label text " << text;
    tk.set_var("bound", text);
    EXPECT_EQ(tk.get_var("bound"), text) << "variable " << text;
  }
  EXPECT_EQ(tk.get_var("never_set"), std::nullopt);
  // What a person types above U+FFFF reaches the program as UTF-8.
  tk.set_var("bound", "a\xED\xA0\xB5\xED\xBF\x8F");
  EXPECT_EQ(tk.get_var("bound"), "a\U0001D7CF");
}

TEST(TkApp, EventLoopEndsWhenTheWindowIsDestroyed) {
  NEED_DISPLAY();
  tk_app tk;
  int ticks = 0;
  tk.command("tick", [&] {
    if (++ticks < 3)
      tk.call({"after", "10", "tick"});
    else
      tk.close();
  });
  tk.call({"after", "10", "tick"});
  tk.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(tk.alive());
}

// One interpreter for every window of the run, so that what TkAqua binds to
// the first one (the application's Quit, Dock and Preferences events) still
// reaches the window open now. Each window is the same main window, emptied
// of what the window before left in it.
TEST(TkApp, WindowsOfARunShareOneInterpreterAndStartEmpty) {
  NEED_DISPLAY();
  std::string first_id;
  {
    tk_app first;
    first_id = first.call({"winfo", "id", "."});
    first.call({"ttk::label", ".left_behind"});
    first.call({"pack", ".left_behind"});
    first.set_var("typed", "Geheim-123");
    first.command("first_only", [] {});
    first.call({"bind", ".", "<Return>", "first_only"});
    first.call({"after", "60000", "first_only"});
    first.command("end", [&first] { first.close(); });
    first.call({"after", "10", "end"});
    first.run();
    EXPECT_EQ(first.call({"wm", "state", "."}), "withdrawn");
  }
  tk_app second;
  const std::map<std::string, std::string> expected = {
      {"main window", first_id}, {"state", "withdrawn"}, {"children", ""},
      {"bindings", ""},          {"timers", ""},         {"commands", ""},
      {"variable", "<none>"},
  };
  std::map<std::string, std::string> found = {
      {"main window", second.call({"winfo", "id", "."})},
      {"state", second.call({"wm", "state", "."})},
      {"children", second.call({"winfo", "children", "."})},
      {"bindings", second.call({"bind", "."})},
      {"timers", second.call({"after", "info"})},
      {"commands", second.call({"info", "commands", "first_only"})},
      {"variable", second.get_var("typed").value_or("<none>")},
  };
  EXPECT_EQ(found, expected);
  // A window can't open while another is.
  EXPECT_THROW(tk_app(), failure);
}

// The handlers TkAqua calls for the application's events, and the close
// control, act on whichever window is open: Quit and the close control end
// it, a click on the Dock icon and Preferences leave it alone.
TEST(TkApp, ApplicationEventsActOnTheOpenWindow) {
  NEED_DISPLAY();
  const struct {
    const char* event;
    const char* handler;  // empty: what the close control runs
    bool closes;
  } cases[] = {
      {"Quit", "::tk::mac::Quit", true},
      {"close control", "", true},
      {"click on the Dock icon", "::tk::mac::ReopenApplication", false},
      {"Preferences", "::tk::mac::ShowPreferences", false},
  };
  for (int window = 1; window <= 2; ++window) {
    for (const auto& c : cases) {
      tk_app tk;
      std::string handler =
          *c.handler ? c.handler : tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
      bool timed_out = false;
      tk.command("time_out", [&] {
        timed_out = true;
        tk.close();
      });
      tk.call({"after", "10", handler});
      tk.call({"after", "500", "time_out"});
      tk.run();
      EXPECT_EQ(timed_out, !c.closes) << c.event << ", round " << window;
    }
  }
}

// Another program on the same display neither finds the interpreter nor
// gets a script into it through Tk's send, while the window takes events.
TEST(TkApp, OtherClientsOfTheDisplayCantSendToIt) {
  NEED_DISPLAY();
  struct stat tclsh;
  if (stat("/usr/bin/tclsh", &tclsh) != 0 || !(tclsh.st_mode & S_IXUSR))
    GTEST_SKIP() << "needs tclsh with Tk";
  tk_app tk;
  EXPECT_EQ(tk.call({"info", "commands", "send"}), "");
  temp_dir dir;
  const std::string script = dir / "other.tcl";
  write_file_atomically(script,
                        "package require Tk\n"
                        "wm withdraw .\n"
                        "set name $env(PINGOLO_TARGET)\n"
                        "set listed [expr {[lsearch -exact [winfo interps] $name] >= 0}]\n"
                        "set failed [catch {send -- $name {set tcl_version}}]\n"
                        "puts \"listed $listed, send failed $failed\"\n"
                        "exit\n");
  run_options options;
  options.env = {{"PINGOLO_TARGET", tk.call({"tk", "appname"})}};
  background_program other({"/usr/bin/tclsh", script}, options);
  // The window takes events meanwhile: a send that reached it would be answered.
  bool timed_out = false;
  tk.command("poll", [&] {
    if (other.wait(0))
      tk.close();
    else
      tk.call({"after", "50", "poll"});
  });
  tk.command("time_out", [&] {
    timed_out = true;
    tk.close();
  });
  tk.call({"after", "50", "poll"});
  tk.call({"after", "20000", "time_out"});
  tk.run();
  EXPECT_FALSE(timed_out);
  run_result r = other.finish();
  EXPECT_EQ(r.out, "listed 0, send failed 1\n") << r.err;
}

TEST(TkApp, FailureInCallbackEndsLoopAndKeepsItsKind) {
  NEED_DISPLAY();
  tk_app tk;
  tk.command("boom", [] { throw login_failed("falsch"); });
  tk.call({"after", "10", "boom"});
  try {
    tk.run();
    ADD_FAILURE() << "run() returned normally";
  } catch (const login_failed& e) {
    EXPECT_STREQ(e.what(), "falsch");
  }
  EXPECT_FALSE(tk.alive());
}

TEST(TkApp, TclErrorsBecomeFailures) {
  NEED_DISPLAY();
  tk_app tk;
  EXPECT_THROW(tk.call({"no_such_command"}), failure);
  EXPECT_EQ(tk.try_call({"no_such_command"}), std::nullopt);
  // Nobody owns the clipboard (the tests' xclip owners end with their tests).
  EXPECT_EQ(tk.try_call({"clipboard", "get"}), std::nullopt);
}

}  // namespace
