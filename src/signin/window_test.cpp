// The window frame and the waiting window on the test display, shown in this
// process and watched from a second thread with xdotool and screenshots.
#include "signin/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "failure.h"
#include "gui_driver.h"
#include "signin/dialogs.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using gui::ready_hook;
using gui::window_facts;
using gui::with_driver;

TEST(WindowPosition, UpperMiddleRoundedDown) {
  struct position_case {
    const char* name;
    int w, h, sw, sh;
    const char* position;
  };
  // Free width is halved and free height divided by three, both rounded down. 301x121 leaves 499
  // and 479, so 249 and 159. The last case shows that negative space also goes down and not
  // towards zero: -100 / 3 becomes -34. The plus sign stays in front of a negative offset, because
  // in a Tk geometry "-50" alone would count from the right edge.
  const position_case cases[] = {
      {"300x120 on 800x600", 300, 120, 800, 600, "+250+160"},
      {"odd free space", 301, 121, 800, 600, "+249+159"},
      {"exactly the screen", 800, 600, 800, 600, "+0+0"},
      {"larger than the screen", 900, 700, 800, 600, "+-50+-34"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tkui::window_position(c.w, c.h, c.sw, c.sh), c.position) << c.name;
}

TEST(WindowFrame, FixedSizeOnTopAndPlacedOnTheRealScreen) {
  NEED_DISPLAY();
  auto root = tkui::tk_window("Pingolo Rahmen");
  root->call({".", "configure", "-width", "300", "-height", "120"});
  tkui::center(*root);
  // Tk applies size and position from its event queue, so the queue has to run before wm geometry
  // can report them.
  root->call({"update"});
  // The expected place rests on this screen size: (800 - 300) / 2 = 250 and (600 - 120) / 3 = 160.
  EXPECT_EQ(root->call({"winfo", "screenwidth", "."}), "800");
  EXPECT_EQ(root->call({"winfo", "screenheight", "."}), "600");
  EXPECT_EQ(root->call({"wm", "resizable", "."}), "0 0");
  EXPECT_EQ(root->call({"wm", "geometry", "."}), "300x120+250+160");

  // Up to here Tk reported on itself; from here xdotool asks the X server, which shows that the
  // window really stands there.
  std::string id = gui::find_window("Pingolo Rahmen");
  ASSERT_FALSE(id.empty());
  auto g = gui::window_geometry(id);
  EXPECT_EQ(g.x, 250);
  EXPECT_EQ(g.y, 160);
  EXPECT_EQ(g.width, 300);
  EXPECT_EQ(g.height, 120);
}

TEST(WaitingWindow, ShowsMessageAndMovingBarThenGivesTheResult) {
  NEED_DISPLAY();
  const std::string message =
      "Anmeldung bei iCloud l\u00E4uft \u2026\nDies kann einen Moment dauern.";
  window_facts facts;
  // Reads the widgets inside this process, which no outside tool could do. A query that fails is
  // stored as "<error>" and so shows up in the comparison of the maps at the end.
  ready_hook hook([&](tkui::tk_app& tk) {
    facts.record(tk, "title", {"wm", "title", "."});
    facts.record(tk, "text", {".f.message", "cget", "-text"});
    facts.record(tk, "wraplength", {".f.message", "cget", "-wraplength"});
    facts.record(tk, "justify", {".f.message", "cget", "-justify"});
    facts.record(tk, "mode", {".f.progress", "cget", "-mode"});
    facts.record(tk, "length", {".f.progress", "cget", "-length"});
    facts.record(tk, "padding", {".f", "cget", "-padding"});
    // pack info returns a list of option and value pairs, which Tcl can read as a dict. The "16 0"
    // expected for it means 16 above the bar and nothing below.
    facts.record(tk, "bar pady",
                 {"dict", "get", tk.call({"pack", "info", ".f.progress"}), "-pady"});
  });
  // Keeps the job, and with it the window, alive until both screenshots exist.
  std::promise<void> screens_taken;
  // Stays -1 when the driver finds no window, so the check for more than 0 fails then too. A plain
  // long is enough: with_driver joins the driver thread before the value is read.
  long moved = -1;
  std::atomic<bool> job_ran_off_main{false};
  auto main_thread = std::this_thread::get_id();

  auto result = with_driver(
      [&] {
        std::string id = gui::find_window("Pingolo");
        EXPECT_FALSE(id.empty()) << "waiting window not found";
        if (!id.empty()) {
          gui::expect_placed(id, "waiting window");
          auto first = gui::screenshot(id, "waiting_1");
          // Without a pause the two pictures could show the bar at the same spot.
          std::this_thread::sleep_for(150ms);
          auto second = gui::screenshot(id, "waiting_2");
          moved = gui::differing_pixels(first, second);
        }
        // Set even when no window was found, so that the job need not sit out its 20 seconds.
        screens_taken.set_value();
      },
      [&] {
        return tkui::show_waiting_dialog<std::string>(message, [&] {
          job_ran_off_main = std::this_thread::get_id() != main_thread;
          screens_taken.get_future().wait_for(20s);
          return std::string("fertig");
        });
      });
  EXPECT_EQ(result, "fertig");
  EXPECT_TRUE(job_ran_off_main);
  EXPECT_GT(moved, 0) << "the progress bar did not move between two screenshots";
  EXPECT_TRUE(gui::window_gone("Pingolo"));
  const std::map<std::string, std::string> expected = {
      {"title", "Pingolo"},      {"text", message}, {"wraplength", "280"}, {"justify", "center"},
      {"mode", "indeterminate"}, {"length", "220"}, {"padding", "32"},     {"bar pady", "16 0"},
  };
  // Comparing whole maps also catches a fact that was never recorded.
  EXPECT_EQ(facts.values, expected);
}

TEST(WaitingWindow, QuickJobStillShowsForOnePoll) {
  NEED_DISPLAY();
  bool shown = false;
  ready_hook hook([&](tkui::tk_app&) { shown = true; });
  auto start = clock_type::now();
  auto result =
      tkui::show_waiting_dialog<int>("Code wird \u00FCberpr\u00FCft \u2026", [] { return 42; });
  auto elapsed = clock_type::now() - start;
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(shown);
  // The job returns at once, so the lower bound can only come from the window staying up; the
  // upper bound leaves room for a slow display.
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST(WaitingWindow, FailureOfTheJobComesBackWithItsKindAfterTheWindow) {
  NEED_DISPLAY();
  struct failure_case {
    const char* name;
    std::function<int()> job;
    bool is_login_failed;
    const char* message;
  };
  const failure_case cases[] = {
      {"login_failed", []() -> int { throw login_failed("Passwort falsch"); }, true,
       "Passwort falsch"},
      {"other failure", []() -> int { throw failure("Dienst antwortet nicht"); }, false,
       "Dienst antwortet nicht"},
  };
  // login_failed is caught first, so a case reaches the second handler only if it arrived as some
  // other failure. Each handler then checks that the case belongs there and that the text came
  // through unchanged.
  for (const auto& c : cases) {
    try {
      tkui::show_waiting_dialog<int>("bitte warten", c.job);
      ADD_FAILURE() << c.name << ": no failure raised";
    } catch (const login_failed& e) {
      EXPECT_TRUE(c.is_login_failed) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    } catch (const failure& e) {
      EXPECT_FALSE(c.is_login_failed) << c.name;
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    // A timeout of 0 means a single look without polling: the window must already be gone when the
    // exception arrives.
    EXPECT_TRUE(gui::window_gone("Pingolo", 0)) << c.name;
  }
}

TEST(WaitingWindow, ClosedEarlyGivesNoResultAndTheJobGoesOn) {
  NEED_DISPLAY();
  // What the close control runs.
  ready_hook hook([](tkui::tk_app& tk) {
    // wm protocol without a command returns the script set for closing. It is run by a timer 200
    // ms later, from the event loop, while the job is still blocked.
    tk.call({"after", "200", tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"})});
  });
  // Shared with the job by value, because the job outlives the dialog call and must not refer to
  // this test's locals.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = tkui::show_waiting_dialog<int>("bitte warten", [release, finished] {
    release->get_future().wait_for(20s);
    *finished = true;
    return 1;
  });
  EXPECT_EQ(result, std::nullopt);
  // The job still waits for release here, so an early true would mean that it had not been left
  // running.
  EXPECT_FALSE(*finished);
  release->set_value();
  auto deadline = clock_type::now() + 5s;
  while (!*finished && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished) << "the detached job did not go on";
}

// Quit (⌘Q, Dock → Quit) during the sign-in ends the window open then as
// Abbrechen or the close control do, in every window: nothing chosen, no
// result, and the run goes on to print its one line.
TEST(Windows, QuitEndsEachWindowWithNothingChosen) {
  NEED_DISPLAY();
  // The hook stays installed for all three dialogs, so each window gets a Quit of its own 100 ms
  // after it is ready.
  ready_hook hook([](tkui::tk_app& tk) { tk.call({"after", "100", "::tk::mac::Quit"}); });
  auto release = std::make_shared<std::promise<void>>();
  auto waited = tkui::show_waiting_dialog<int>("bitte warten", [release] {
    release->get_future().wait_for(20s);
    return 1;
  });
  // Lets the job left behind end now instead of after its 20 seconds.
  release->set_value();
  EXPECT_EQ(waited, std::nullopt) << "waiting window";
  // An address is handed in, yet none may come back: Quit must not count as accepting it.
  auto login = tkui::show_login_dialog("anna@example.com");
  EXPECT_EQ(login.apple_id, std::nullopt) << "login dialog";
  EXPECT_EQ(login.password, std::nullopt) << "login dialog";
  EXPECT_EQ(tkui::show_2fa_dialog(std::nullopt), std::nullopt) << "code dialog";
}

}  // namespace
