// The frame every sign-in window shares, and the waiting window. German
// texts; Tk with themed widgets.
//
// Every function here runs on the main thread, and each window owns the main
// window "." of the run's one interpreter from creation to destruction;
// windows never overlap.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signin/tk.h"

namespace tkui {

// A new main window titled `title`: fixed size, kept above other windows,
// raised, and the process made the frontmost application. Not yet shown.
std::unique_ptr<tk_app> tk_window(const std::string& title);

// A size of `widget` in pixels as Tk tells it (`winfo what widget`: what is
// "reqwidth", "screenheight", …); a failure when Tk answers no number.
int pixels(tk_app& tk, const char* what, const std::string& widget = ".");

// Places the window in the upper middle of the screen (position only) and
// shows it there: call once its widgets are packed, before its event loop
// runs.
void center(tk_app& root);
// The position center() gives a window of w×h pixels on a screen of sw×sh:
// "+X+Y" with X = (sw − w) / 2 and Y = (sh − h) / 3, both rounded down.
std::string window_position(int w, int h, int sw, int sh);

// Runs `job` on one worker thread (which never touches Tk) while a window shows
// `message` (it may hold line feeds) and a running progress bar; the window
// closes on the first 100 ms poll after the job ended. Returns true once the
// worker has ended and been joined. Returns false when the window was closed
// before that: the worker is then left running in the background, detached.
// `job` must not raise; show_waiting_dialog wraps it so.
bool wait_with_window(const std::string& message, std::function<void()> job);

// `work_fn`'s result, or its failure raised again here (the same object, so
// login_failed stays told apart) after the window has gone. Absent when the
// user closed the window before the job ended.
template <class Result>
std::optional<Result> show_waiting_dialog(const std::string& message,
                                          std::function<Result()> work_fn) {
  // Shared with the worker: if the window is closed early, the worker goes on
  // alone and must still have somewhere to write.
  struct slots {
    std::optional<Result> result;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<slots>();
  bool ended = wait_with_window(message, [shared, work_fn = std::move(work_fn)] {
    try {
      shared->result.emplace(work_fn());
    } catch (...) {
      shared->error = std::current_exception();
    }
  });
  if (!ended) return std::nullopt;
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(shared->result);
}

// For tests: when set, called with each window once it is laid out and
// placed, right before its event loop starts.
extern std::function<void(tk_app&)> on_window_ready;

}  // namespace tkui
