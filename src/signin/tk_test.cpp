// The Tcl/Tk layer on the test display: text passed as words is never run as
// Tcl, and failures inside callbacks come back as C++ failures.
#include "signin/tk.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "gui_driver.h"

namespace {

using tkui::tk_app;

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
}

TEST(TkApp, EventLoopEndsWhenTheWindowIsDestroyed) {
  NEED_DISPLAY();
  tk_app tk;
  int ticks = 0;
  tk.command("tick", [&] {
    if (++ticks < 3)
      tk.call({"after", "10", "tick"});
    else
      tk.call({"destroy", "."});
  });
  tk.call({"after", "10", "tick"});
  tk.run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(tk.alive());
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
