#include "signin/tk.h"

#include <tcl.h>
#include <tk.h>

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

const tcl_entry& tcl_entry_points() {
  static const tcl_entry entry = [] {
    auto find_executable =
        libs::require_function<void (*)(const char*)>(libs::library::tcl, "Tcl_FindExecutable");
    tcl_entry e{
        libs::require_function<Tcl_Interp* (*)()>(libs::library::tcl, "Tcl_CreateInterp"),
        libs::require_function<int (*)(Tcl_Interp*)>(libs::library::tk, "Tk_Init")};
    // Tcl wants the executable's path once, before the first interpreter; it
    // also sets up Tcl's encodings. Later dialogs of the same run reuse that.
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    find_executable(ec ? nullptr : self.c_str());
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
      if (self->app->alive()) self->app->try_call({"destroy", "."});
    }
    return TCL_OK;
  }
  static void release(ClientData data) { delete static_cast<callback*>(data); }
};

tk_app::tk_app() {
  const tcl_entry& tcl = tcl_entry_points();
  interp_ = tcl.create_interp();
  if (!interp_ || !Tcl_InitStubs(interp_, "8.6", 0)) {
    // Without the stubs table the interpreter can't even be deleted.
    interp_ = nullptr;
    throw failure("Fenster können nicht geöffnet werden: Tcl 8.6 fehlt");
  }
  // Without this, a process started with standard input on /dev/null gets
  // Tk's console window on macOS.
  Tcl_SetVar(interp_, "tcl_interactive", "0", TCL_GLOBAL_ONLY);
  if (Tcl_Init(interp_) != TCL_OK || tcl.tk_init(interp_) != TCL_OK ||
      !Tk_InitStubs(interp_, "8.6", 0)) {
    std::string message = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw failure("Fenster können nicht geöffnet werden: " + message);
  }
}

tk_app::~tk_app() {
  if (!interp_) return;
  if (alive()) try_call({"destroy", "."});
  Tcl_DeleteInterp(interp_);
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
}

void tk_app::run() {
  while (alive()) Tcl_DoOneEvent(0);
  if (auto failed = std::exchange(callback_failure_, nullptr)) std::rethrow_exception(failed);
}

bool tk_app::alive() const {
  if (Tk_MainWindow(interp_)) return true;
  Tcl_ResetResult(interp_);
  return false;
}

}  // namespace tkui
