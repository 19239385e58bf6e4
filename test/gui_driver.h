// For the tests only: drives real windows on the test display from outside,
// the way a person would. xdotool finds windows, gives them the keyboard focus
// and types (real key events through XTEST; synthetic events sent to a window
// are ignored by Tk); xclip owns the clipboard; ImageMagick takes screenshots.
// Every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signin/window.h"
#include "support.h"

namespace gui {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline run_result xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  run_options options;
  options.timeout_ms = 10000;
  return run_program(args, options);
}

struct geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

// Position and size of a window as the X server has them.
inline geometry window_geometry(const std::string& id) {
  geometry g;
  for (const auto& line : lines_of(xdotool({"getwindowgeometry", "--shell", id}).out)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    int value = std::atoi(line.c_str() + eq + 1);
    std::string key = line.substr(0, eq);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Where the frame puts every window on the 800×600 test screen: centred
// across, a third of the free height from the top.
inline bool placed(const geometry& g) {
  return g.width > 0 && g.x == (800 - g.width) / 2 && g.y == (600 - g.height) / 3;
}

inline std::string visible_window(const std::string& title) {
  for (const auto& id : lines_of(xdotool({"search", "--onlyvisible", "--name", ""}).out)) {
    auto name = xdotool({"getwindowname", id});
    if (name.status == 0 && name.out == title + "\n") return id;
  }
  return "";
}

// The id of the visible window whose title is exactly `title` (compared as
// bytes: xdotool's own pattern match trips over non-ASCII titles), once the
// frame has moved it into place: until then Tk may be waiting for that move
// and drops the window's other events, keys included. Empty text when no
// such window showed up in time.
inline std::string find_window(const std::string& title, int timeout_ms = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string id;
  while ((id = visible_window(title)).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return "";
    usleep(50000);
  }
  // A misplaced window is still handed out after a while; expect_placed tells.
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!placed(window_geometry(id)) && std::chrono::steady_clock::now() < settle) usleep(20000);
  return id;
}

// True once no visible window has the title (within the time).
inline bool window_gone(const std::string& title, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (visible_window(title).empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(50000);
  }
}

// Gives `id` the keyboard focus, then presses each key (xdotool key names)
// or types each text, in order: {"type:abc", "Tab", "Return"}.
inline void keyboard(const std::string& id, const std::vector<std::string>& steps) {
  xdotool({"windowfocus", "--sync", id});
  for (const auto& step : steps) {
    if (step.rfind("type:", 0) == 0)
      xdotool({"type", "--delay", "20", "--", step.substr(5)});
    else
      xdotool({"key", step});
  }
}

// What the window manager's close control does: asks the window to close
// (WM_DELETE_WINDOW); the program decides what closing means.
inline void close_window(const std::string& id) {
  auto r = run_program({"python3", std::string(PINGOLO_SOURCE_DIR) + "/test/close_window.py", id});
  EXPECT_EQ(r.status, 0) << "close_window " << id << ": " << r.err;
}

inline void expect_placed(const std::string& id, const std::string& what) {
  geometry g = window_geometry(id);
  EXPECT_TRUE(placed(g)) << what << " at +" << g.x << "+" << g.y << ", " << g.width << "x"
                         << g.height;
}

// Screenshots are kept as test artefacts beside the test binary's build.
inline std::string screens_dir() {
  auto dir = std::filesystem::path(PINGOLO_SANDBOX_BIN).parent_path() / "artifacts" / "screens";
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Saves a screenshot of the window as <screens_dir>/<name>.png; its path.
inline std::string screenshot(const std::string& id, const std::string& name) {
  std::string path = screens_dir() + "/" + name + ".png";
  auto r = run_program({"import", "-window", id, path});
  EXPECT_EQ(r.status, 0) << "screenshot " << name << ": " << r.err;
  return path;
}

// Pixels that differ between two images of the same size.
inline long differing_pixels(const std::string& a, const std::string& b) {
  // compare prints the count on standard error and exits 1 when they differ.
  auto r = run_program({"compare", "-metric", "AE", a, b, "null:"});
  return std::atol(r.err.c_str());
}

// Owns the clipboard with `text` while it lives, through xclip. With
// `reads` > 0, xclip serves that many requests and then ends, so a test can
// tell that a reader has seen the text.
class clipboard {
 public:
  explicit clipboard(const std::string& text, int reads = 0)
      : xclip_(args(reads), [&] {
          run_options o;
          o.input = text;
          return o;
        }()) {
    // xclip announces nothing; wait until the selection is really ours. A
    // counted clipboard can't be probed (the probe would be one of its reads):
    // its tests wait for the reader instead.
    if (reads > 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = run_program({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
      if (r.status == 0 && !r.out.empty()) break;
      usleep(20000);
    }
  }
  // True once xclip has served its reads and ended.
  bool read_by_reader(int timeout_ms = 5000) { return xclip_.wait(timeout_ms); }

 private:
  static std::vector<std::string> args(int reads) {
    std::vector<std::string> a = {"xclip", "-quiet", "-selection", "clipboard"};
    if (reads > 0) a.insert(a.end(), {"-loops", std::to_string(reads)});
    return a;
  }
  background_program xclip_;
};

// Runs `dialog` on this thread while `drive` runs on another; both end
// before this returns.
template <class Dialog>
auto with_driver(std::function<void()> drive, Dialog dialog) {
  std::thread driver(std::move(drive));
  struct joiner {
    std::thread& t;
    ~joiner() { t.join(); }
  } join{driver};
  return dialog();
}

// Records what a window holds, read in the window itself once it is laid out.
struct window_facts {
  std::map<std::string, std::string> values;
  void record(tkui::tk_app& tk, const std::string& key, std::initializer_list<std::string_view> w) {
    values[key] = tk.try_call(w).value_or("<error>");
  }
  // A widget option, e.g. ".f.hint -font".
  void option(tkui::tk_app& tk, const std::string& widget, const std::string& name) {
    record(tk, widget + " " + name, {widget, "cget", name});
  }
  // A packing option, e.g. ".f.hint pack -pady".
  void packing(tkui::tk_app& tk, const std::string& widget, const std::string& name) {
    auto info = tk.try_call({"pack", "info", widget}).value_or("");
    record(tk, widget + " pack " + name, {"dict", "get", info, name});
  }
};

// Installs a hook for the length of one test.
struct ready_hook {
  explicit ready_hook(std::function<void(tkui::tk_app&)> hook) {
    tkui::on_window_ready = std::move(hook);
  }
  ~ready_hook() { tkui::on_window_ready = nullptr; }
};

}  // namespace gui

#define NEED_DISPLAY() \
  if (!have_display()) GTEST_SKIP() << "needs the test display (test/with-services)"
