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
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

struct Tcl_Interp;

namespace tkui {

// Each pair of surrogate halves in Tcl's text becomes the character's 4-byte
// UTF-8 sequence; everything else, a lone half included, stays as it is.
std::string utf8_from_tcl(std::string_view text);

class tk_app {
 public:
  // Creates the interpreter and the main window "." (not yet mapped). Raises
  // a failure when Tk can't start, e.g. without a display.
  tk_app();
  // Destroys the main window if it is still there, then the interpreter with
  // its pending timers and commands.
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

  // Registers `name` as a Tcl command that runs `action` (arguments ignored).
  // A failure raised by `action` destroys the main window and is raised
  // again by run(), so it never unwinds through Tcl's C frames.
  void command(const std::string& name, std::function<void()> action);

  // Processes events until the main window is destroyed.
  void run();
  // The main window still exists.
  bool alive() const;

 private:
  struct callback;  // a registered command; defined in tk.cpp

  Tcl_Interp* interp_ = nullptr;
  std::exception_ptr callback_failure_;
};

}  // namespace tkui
