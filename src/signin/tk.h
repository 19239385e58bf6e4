// A thin owner of one Tcl interpreter with Tk loaded, for the sign-in windows.
//
// Safety: nothing here ever evaluates a script text. Every command is a list of
// words handed to Tcl as they are (Tcl_EvalObjv), so a word may hold any text
// ([exit], $var, braces, quotes) without being parsed. Scripts that Tk runs
// later (-command, bind, after) are names of commands registered from C++.
//
// Texts come out as UTF-8: Tcl 8.6 hands a character above U+FFFF out as its
// two UTF-16 surrogate halves, each written as a 3-byte sequence, which UTF-8
// readers reject; the results of call and try_call and the values of get_var
// have each such pair joined (utf8_from_tcl). A Tcl error message is passed
// on as Tcl wrote it.
//
// Main thread only: an interpreter may not be used from another thread, and
// TkAqua insists on the process's main thread.
//
// One interpreter serves every window of the run. TkAqua keeps the first
// interpreter as the one that handles the application's events (Quit, a
// click on the Dock icon, Preferences) for good, so it must outlive every
// window: it is made with the first window and never deleted. Its main
// window "." is each window in turn: withdrawn between windows, and
// emptied of what the last one left (widgets, key bindings, commands,
// variables, pending timers) before the next one fills it. Quit (⌘Q, Dock
// → Quit) and the window manager's close control end the open window the
// way Abbrechen does; a click on the Dock icon and ⌘, do nothing.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;

namespace tkui {

// Each pair of surrogate halves in Tcl's text becomes the character's 4-byte
// UTF-8 sequence; everything else, a lone half included, stays as it is.
std::string utf8_from_tcl(std::string_view text);

// A window of the run: the main window "." for as long as this object lives.
// Windows never overlap.
class tk_app {
 public:
  // Opens the window (not yet shown), making the run's interpreter with Tk
  // first if there is none yet. Raises a failure when Tk can't start, e.g.
  // without a display, or when another window is still open.
  tk_app();
  // Closes the window if it is still open and clears what it left in the
  // interpreter: its widgets, key bindings, commands, variables and timers.
  ~tk_app();
  tk_app(const tk_app&) = delete;
  tk_app& operator=(const tk_app&) = delete;

  // Runs one Tk command given as words; returns its result. A Tcl error
  // raises a failure with Tcl's message.
  std::string call(std::initializer_list<std::string_view> words);
  // Like call, but an error gives absent instead of a failure.
  std::optional<std::string> try_call(std::initializer_list<std::string_view> words);

  // Global variables, e.g. those bound to entries with -textvariable.
  void set_var(const std::string& name, std::string_view value);
  std::optional<std::string> get_var(const std::string& name);

  // Registers `name` as a Tcl command that runs `action` (arguments ignored),
  // for as long as the window lives. A failure raised by `action` closes the
  // window and is raised again by run(), so it never unwinds through Tcl's C
  // frames.
  void command(const std::string& name, std::function<void()> action);

  // Shows the window if it is not shown yet.
  void show();
  // Shows the window and processes events until it is closed.
  void run();
  // Hides the window at once and cancels its pending timers; run() returns.
  // What ends a dialog: its buttons, its keys, the close control, Quit.
  void close();
  // The window is still open.
  bool alive() const;

 private:
  struct callback;  // a registered command; defined in tk.cpp

  Tcl_Interp* interp_ = nullptr;
  bool closed_ = false;
  std::exception_ptr callback_failure_;
  std::vector<std::string> commands_, variables_;  // registered or set by this window
};

}  // namespace tkui
