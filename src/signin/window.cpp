// The frame every sign-in window shares, and the waiting window.
#include "signin/window.h"

#include <atomic>
#include <string>
#include <thread>

#include "failure.h"
#include "signin/front.h"

namespace tkui {

std::function<void(tk_app&)> on_window_ready;

int pixels(tk_app& tk, const char* what, const std::string& widget) {
  std::string text = tk.call({"winfo", what, widget});
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    throw failure("Tk: winfo " + std::string(what) + " gab " + text);
  }
}

namespace {

// Division rounded towards minus infinity, also for a window larger than the
// screen (where C++'s own division would round towards zero).
int floor_div(int a, int b) {
  int q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::unique_ptr<tk_app> tk_window(const std::string& title) {
  auto root = std::make_unique<tk_app>();
  root->call({"wm", "title", ".", title});
  root->call({"wm", "resizable", ".", "0", "0"});
  root->call({"wm", "attributes", ".", "-topmost", "1"});
  root->call({"raise", "."});
  bring_to_front();
  return root;
}

std::string window_position(int w, int h, int sw, int sh) {
  return "+" + std::to_string(floor_div(sw - w, 2)) + "+" + std::to_string(floor_div(sh - h, 3));
}

void center(tk_app& root) {
  // The requested size is only known once the pending geometry work has run.
  root.call({"update", "idletasks"});
  int w = pixels(root, "reqwidth"), h = pixels(root, "reqheight");
  int sw = pixels(root, "screenwidth"), sh = pixels(root, "screenheight");
  root.call({"wm", "geometry", ".", window_position(w, h, sw, sh)});
  // Shown only now, so it appears in its place.
  root.show();
}

bool wait_with_window(const std::string& message, std::function<void()> job) {
  auto root = tk_window("Pingolo");
  tk_app& tk = *root;
  tk.call({"ttk::frame", ".f", "-padding", "32"});
  tk.call({"pack", ".f"});
  tk.call(
      {"ttk::label", ".f.message", "-text", message, "-wraplength", "280", "-justify", "center"});
  tk.call({"pack", ".f.message"});
  tk.call({"ttk::progressbar", ".f.progress", "-mode", "indeterminate", "-length", "220"});
  tk.call({"pack", ".f.progress", "-pady", "16 0"});
  tk.call({".f.progress", "start", "12"});
  center(tk);
  if (on_window_ready) on_window_ready(tk);

  // Shared with the worker, which may outlive this call when the window is
  // closed early.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread worker([ended, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // The job's own failures travel in its slots; nothing may escape a thread.
    }
    ended->store(true, std::memory_order_release);
  });
  try {
    tk.command("poll", [&tk, ended] {
      if (ended->load(std::memory_order_acquire))
        tk.close();
      else
        tk.call({"after", "100", "poll"});
    });
    tk.call({"after", "100", "poll"});
    tk.run();
  } catch (...) {
    worker.detach();
    throw;
  }
  if (ended->load(std::memory_order_acquire)) {
    // Joining makes every write of the worker visible here.
    worker.join();
    return true;
  }
  worker.detach();
  return false;
}

}  // namespace tkui
