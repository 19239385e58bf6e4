#include "signin/tk.h"

#include <tcl.h>
#include <tk.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "failure.h"
#include "libs/loader.h"
#include "text.h"

namespace tkui {

namespace {

// Tcl and Tk are opened by the first window of the run, so only the command
// that shows windows loads them. Three functions come from the libraries by
// name, as nothing else can be called before an interpreter exists; every
// other call goes through the stubs tables that Tcl_InitStubs and
// Tk_InitStubs take from the interpreter (USE_TCL_STUBS, USE_TK_STUBS).
struct tcl_entry {
  Tcl_Interp* (*create_interp)();
  int (*tk_init)(Tcl_Interp*);
};

// This program's own file, or "" when the system does not say.
std::string executable_path() {
#if defined(__APPLE__)
  // No /proc on macOS: the loader knows the path the program was started by
  // (Homebrew's bin/pingolo is a link into its keg); its links are resolved
  // as /proc/self/exe's are.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  return ec ? path : real.string();
#else
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.string();
#endif
}

const tcl_entry& tcl_entry_points() {
  static const tcl_entry entry = [] {
    auto find_executable =
        libs::require_function<void (*)(const char*)>(libs::library::tcl, "Tcl_FindExecutable");
    tcl_entry e{libs::require_function<Tcl_Interp* (*)()>(libs::library::tcl, "Tcl_CreateInterp"),
                libs::require_function<int (*)(Tcl_Interp*)>(libs::library::tk, "Tk_Init")};
    // Tcl wants the executable's path once, before the first interpreter; it
    // also sets up Tcl's encodings.
    std::string self = executable_path();
    find_executable(self.empty() ? nullptr : self.c_str());
    return e;
  }();
  return entry;
}

// Holds references to the words of one command for the length of the call:
// Tcl_EvalObjv must not be given objects with a reference count of 0.
class word_list {
 public:
  explicit word_list(std::initializer_list<std::string_view> words) {
    objs_.reserve(words.size());
    for (auto w : words) {
      Tcl_Obj* obj = Tcl_NewStringObj(w.data(), static_cast<int>(w.size()));
      Tcl_IncrRefCount(obj);
      objs_.push_back(obj);
    }
  }
  ~word_list() {
    for (Tcl_Obj* obj : objs_) Tcl_DecrRefCount(obj);
  }
  word_list(const word_list&) = delete;
  word_list& operator=(const word_list&) = delete;
  int size() const { return static_cast<int>(objs_.size()); }
  Tcl_Obj* const* data() const { return objs_.data(); }

 private:
  std::vector<Tcl_Obj*> objs_;
};

std::string object_text(Tcl_Obj* obj) {
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(obj, &length);
  return std::string(bytes, static_cast<size_t>(length));
}

// Runs a Tk command given as words; the items of its result, a Tcl list
// (none when it fails).
std::vector<std::string> list_result(Tcl_Interp* interp,
                                     std::initializer_list<std::string_view> words) {
  word_list objv(words);
  std::vector<std::string> items;
  int count = 0;
  Tcl_Obj** elements = nullptr;
  if (Tcl_EvalObjv(interp, objv.size(), objv.data(), TCL_EVAL_GLOBAL) == TCL_OK &&
      Tcl_ListObjGetElements(interp, Tcl_GetObjResult(interp), &count, &elements) == TCL_OK) {
    for (int i = 0; i < count; ++i) items.push_back(object_text(elements[i]));
  }
  Tcl_ResetResult(interp);
  return items;
}

void run_quietly(Tcl_Interp* interp, std::initializer_list<std::string_view> words) {
  word_list objv(words);
  Tcl_EvalObjv(interp, objv.size(), objv.data(), TCL_EVAL_GLOBAL);
  Tcl_ResetResult(interp);
}

// A timer left pending must not fire in the next window (a pending
// automatic ok, a clipboard pass).
void cancel_timers(Tcl_Interp* interp) {
  for (const auto& id : list_result(interp, {"after", "info"}))
    run_quietly(interp, {"after", "cancel", id});
}

// The run's one interpreter and the window open on it. TkAqua hands the
// application's events to the first interpreter for the rest of the
// process, so this one is never deleted.
struct run_interpreter {
  Tcl_Interp* interp = nullptr;
  tk_app* window = nullptr;
};

run_interpreter& the_interpreter() {
  static run_interpreter shared;
  return shared;
}

// The close control, Quit (⌘Q, Dock → Quit): the open window ends as with
// Abbrechen. Between windows nothing is open, and no events are handled.
int close_open_window(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
  if (tk_app* window = the_interpreter().window) window->close();
  return TCL_OK;
}

// A click on the Dock icon, ⌘, (Preferences): nothing to show.
int do_nothing(ClientData, Tcl_Interp*, int, Tcl_Obj* const[]) {
  return TCL_OK;
}

const char close_command[] = "close_window";

Tcl_Interp* make_interpreter() {
  const tcl_entry& tcl = tcl_entry_points();
  Tcl_Interp* interp = tcl.create_interp();
  if (!interp || !Tcl_InitStubs(interp, "8.6", 0)) {
    // Without the stubs table the interpreter can't even be deleted.
    throw failure("Fenster können nicht geöffnet werden: Tcl 8.6 fehlt");
  }
  // On macOS a process whose standard input is /dev/null (as the calling
  // app starts it) gets Tk's console all the same: TkAqua creates it
  // whatever this says. With tcl_interactive 0, the console's own script
  // keeps its window withdrawn. Tcl's standard channels then lead to the
  // console; the program's output goes through C++ streams and is unaffected.
  Tcl_SetVar(interp, "tcl_interactive", "0", TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp) != TCL_OK || tcl.tk_init(interp) != TCL_OK ||
      !Tk_InitStubs(interp, "8.6", 0)) {
    std::string message = Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    throw failure("Fenster können nicht geöffnet werden: " + message);
  }
  // Tk's send would let every other client of the X display run scripts in
  // this interpreter (read what is typed, exec in this process). Without the
  // command Tk takes the interpreter's name off the display's registry and
  // answers no send; the clipboard is the selection's, not send's.
  Tcl_DeleteCommand(interp, "send");
  // The handlers TkAqua calls for the application's events, defined before
  // any event is handled; harmless where nothing calls them.
  Tcl_CreateObjCommand(interp, close_command, &close_open_window, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::tk::mac::Quit", &close_open_window, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::tk::mac::ReopenApplication", &do_nothing, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::tk::mac::ShowPreferences", &do_nothing, nullptr, nullptr);
  run_quietly(interp, {"wm", "protocol", ".", "WM_DELETE_WINDOW", close_command});
  run_quietly(interp, {"wm", "withdraw", "."});
  return interp;
}

}  // namespace

std::string utf8_from_tcl(std::string_view text) {
  // ED A0..AF xx is a high half, ED B0..BF xx a low one.
  auto half = [&](size_t i, unsigned char first, unsigned char last) -> std::optional<unsigned> {
    if (i + 3 > text.size() || static_cast<unsigned char>(text[i]) != 0xED) return std::nullopt;
    auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
    if (b1 < first || b1 > last || (b2 & 0xC0) != 0x80) return std::nullopt;
    return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto high = half(i, 0xA0, 0xAF);
    auto low = high ? half(i + 3, 0xB0, 0xBF) : std::nullopt;
    if (high && low) {
      append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

struct tk_app::callback {
  tk_app* app;
  std::function<void()> action;

  static int invoke(ClientData data, Tcl_Interp*, int, Tcl_Obj* const[]) {
    auto* self = static_cast<callback*>(data);
    try {
      self->action();
    } catch (...) {
      // Exceptions must not cross Tcl's C frames: keep the first one, close
      // the window so that run() returns, and raise it there.
      if (!self->app->callback_failure_) self->app->callback_failure_ = std::current_exception();
      self->app->close();
    }
    return TCL_OK;
  }
  static void release(ClientData data) { delete static_cast<callback*>(data); }
};

tk_app::tk_app() {
  run_interpreter& shared = the_interpreter();
  if (!shared.interp) shared.interp = make_interpreter();
  if (!Tk_MainWindow(shared.interp)) {
    Tcl_ResetResult(shared.interp);
    throw failure("Fenster können nicht geöffnet werden: Tk ist beendet");
  }
  if (shared.window) throw failure("Tk: ein Fenster ist noch offen");
  interp_ = shared.interp;
  shared.window = this;
}

tk_app::~tk_app() {
  close();
  // The next window starts with "." as the first one found it.
  if (Tk_MainWindow(interp_)) {
    for (const auto& child : list_result(interp_, {"winfo", "children", "."}))
      run_quietly(interp_, {"destroy", child});
    for (const auto& sequence : list_result(interp_, {"bind", "."}))
      run_quietly(interp_, {"bind", ".", sequence, ""});
  }
  Tcl_ResetResult(interp_);
  cancel_timers(interp_);
  for (const auto& name : commands_) Tcl_DeleteCommand(interp_, name.c_str());
  for (const auto& name : variables_) Tcl_UnsetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY);
  the_interpreter().window = nullptr;
}

std::string tk_app::call(std::initializer_list<std::string_view> words) {
  word_list objv(words);
  if (Tcl_EvalObjv(interp_, objv.size(), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK)
    throw failure("Tk: " + object_text(Tcl_GetObjResult(interp_)));
  return utf8_from_tcl(object_text(Tcl_GetObjResult(interp_)));
}

std::optional<std::string> tk_app::try_call(std::initializer_list<std::string_view> words) {
  word_list objv(words);
  if (Tcl_EvalObjv(interp_, objv.size(), objv.data(), TCL_EVAL_GLOBAL) != TCL_OK) {
    Tcl_ResetResult(interp_);
    return std::nullopt;
  }
  return utf8_from_tcl(object_text(Tcl_GetObjResult(interp_)));
}

void tk_app::set_var(const std::string& name, std::string_view value) {
  variables_.push_back(name);
  Tcl_Obj* obj = Tcl_NewStringObj(value.data(), static_cast<int>(value.size()));
  Tcl_IncrRefCount(obj);
  Tcl_Obj* set =
      Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(obj);
  if (!set) throw failure("Tk: " + object_text(Tcl_GetObjResult(interp_)));
}

std::optional<std::string> tk_app::get_var(const std::string& name) {
  Tcl_Obj* obj = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
  if (!obj) return std::nullopt;
  return utf8_from_tcl(object_text(obj));
}

void tk_app::command(const std::string& name, std::function<void()> action) {
  auto* cb = new callback{this, std::move(action)};
  if (!Tcl_CreateObjCommand(interp_, name.c_str(), &callback::invoke, cb, &callback::release)) {
    delete cb;
    throw failure("Tk: Befehl " + name + " kann nicht angelegt werden");
  }
  commands_.push_back(name);
}

void tk_app::show() {
  if (alive() && call({"wm", "state", "."}) == "withdrawn") call({"wm", "deiconify", "."});
}

void tk_app::run() {
  show();
  while (alive()) Tcl_DoOneEvent(0);
  if (auto failed = std::exchange(callback_failure_, nullptr)) std::rethrow_exception(failed);
}

void tk_app::close() {
  if (closed_) return;
  closed_ = true;
  cancel_timers(interp_);
  if (Tk_MainWindow(interp_)) run_quietly(interp_, {"wm", "withdraw", "."});
  Tcl_ResetResult(interp_);
}

bool tk_app::alive() const {
  if (closed_) return false;
  if (Tk_MainWindow(interp_)) return true;
  Tcl_ResetResult(interp_);
  return false;
}

}  // namespace tkui
