// The code window's text-message offer.
#include "signin/text_offer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "signin/window.h"
#include "text.h"

namespace tkui {

namespace {

const char no_code_text[] = "Keinen Code erhalten?";

// Shared with the worker that sends, which may outlive the window when the
// user cancels meanwhile.
struct send_job {
  std::atomic<bool> ended{false};
  std::string refusal;
  std::exception_ptr error;
};

const char number_prefix[] = ".f.sms.number";
const char status_line[] = ".f.sms.status";

std::string button_of(size_t i) {
  return number_prefix + std::to_string(i);
}

// The words of a Tcl list of widget paths (which hold no spaces).
std::vector<std::string> paths_of(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string texted_instructions(const std::string& number) {
  return "Der Code wurde per SMS an " + number + " gesendet.";
}

std::string number_label(const std::string& number) {
  std::string line = one_line(number);
  size_t end = 0;
  for (size_t n = 0; n < MAX_NUMBER_LENGTH && end < line.size(); ++n) next_code_point(line, end);
  return end < line.size() ? line.substr(0, end) + "\u2026" : line;
}

void add_text_offer(tk_app& tk, const text_message_choice& choice, const std::string& code_entry,
                    text_offer& offer) {
  bool offered = !choice.numbers.empty() && choice.send;
  if (!offered && choice.notice.empty()) return;
  tk.call({"ttk::frame", ".f.sms"});
  // As wide as the window, so the status line wraps at its width.
  tk.call({"pack", ".f.sms", "-fill", "x", "-pady", "0 18"});
  // The service's first numbers, as its own page offers a handful: a long
  // list would push the code field and OK off the screen.
  size_t count = offered ? std::min(choice.numbers.size(), MAX_OFFERED_NUMBERS) : 0;
  if (offered) {
    tk.call({"ttk::label", ".f.sms.question", "-text", no_code_text});
    tk.call({"pack", ".f.sms.question", "-pady", "0 4"});
  }
  // The numbers are the service's text: each goes to Tk as one word, as a
  // label, and is never read as a script.
  for (size_t i = 0; i < count; ++i) {
    std::string command = "send_text_" + std::to_string(i);
    tk.call({"ttk::button", button_of(i), "-text", "SMS an " + number_label(choice.numbers[i]),
             "-command", command});
    tk.call({"pack", button_of(i), "-fill", "x", "-pady", "2"});
  }
  tk.call({"ttk::label", status_line, "-text", choice.notice, "-foreground", "#555", "-justify",
           "center", "-wraplength", "300"});
  tk.call({"pack", status_line, "-pady", "6 0"});
  if (!offered) return;

  auto set_buttons = [&tk, count](const char* state) {
    for (size_t i = 0; i < count; ++i) tk.call({button_of(i), "state", state});
  };
  auto job = std::make_shared<std::shared_ptr<send_job>>();
  auto number = std::make_shared<std::string>();

  tk.command("text_poll", [&tk, &offer, job, number, set_buttons, code_entry] {
    if (!tk.alive() || !*job) return;
    if (!(*job)->ended.load(std::memory_order_acquire)) {
      tk.call({"after", "100", "text_poll"});
      return;
    }
    std::shared_ptr<send_job> done = std::exchange(*job, nullptr);
    offer.sending = false;
    // Raised here, it ends the window and show_2fa_dialog raises it.
    if (done->error) std::rethrow_exception(done->error);
    set_buttons("!disabled");
    tk.call({status_line, "configure", "-text",
             done->refusal.empty() ? "SMS an " + *number + " gesendet." : done->refusal});
    tk.call({"focus", code_entry});
    if (std::exchange(offer.ok_waiting, false)) tk.call({"ok"});
  });

  for (size_t i = 0; i < count; ++i) {
    tk.command("send_text_" + std::to_string(i),
               [&tk, &offer, job, number, set_buttons, code_entry, i, send = choice.send,
                shown = choice.numbers[i]] {
                 if (!tk.alive() || offer.sending) return;
                 offer.sending = true;
                 *number = shown;
                 set_buttons("disabled");
                 tk.call({status_line, "configure", "-text", "SMS wird gesendet \u2026"});
                 // The next step is typing the code: the field has the focus
                 // at once, so nothing typed meanwhile is lost.
                 tk.call({"focus", code_entry});
                 auto started = std::make_shared<send_job>();
                 *job = started;
                 std::thread([started, send, i] {
                   try {
                     started->refusal = send(i);
                   } catch (...) {
                     started->error = std::current_exception();
                   }
                   started->ended.store(true, std::memory_order_release);
                 }).detach();
                 tk.call({"after", "100", "text_poll"});
               });
  }
}

void hold_offer_size(tk_app& tk) {
  if (tk.call({"winfo", "exists", ".f.sms"}) != "1") return;
  tk.call({"update", "idletasks"});
  // The window's inner width: its widest part.
  int width = 0;
  for (const std::string& slave : paths_of(tk.call({"pack", "slaves", ".f"})))
    if (slave != ".f.sms") width = std::max(width, pixels(tk, "reqwidth", slave));
  width = std::max(width, pixels(tk, "reqwidth", ".f.sms"));
  tk.call({status_line, "configure", "-wraplength", std::to_string(width)});
  // The offer's height with four lines of status, whatever it shows now.
  std::string shown = tk.call({status_line, "cget", "-text"});
  tk.call({status_line, "configure", "-text", "\n\n\n"});
  tk.call({"update", "idletasks"});
  int height = pixels(tk, "reqheight", ".f.sms");
  tk.call({status_line, "configure", "-text", shown});
  tk.call({"update", "idletasks"});
  height = std::max(height, pixels(tk, "reqheight", ".f.sms"));
  // From here on the offer asks for this size, whatever its status says.
  tk.call(
      {".f.sms", "configure", "-width", std::to_string(width), "-height", std::to_string(height)});
  tk.call({"pack", "propagate", ".f.sms", "0"});
}

bool press_focused_number(tk_app& tk) {
  std::string focus = tk.call({"focus"});
  if (focus.rfind(number_prefix, 0) != 0) return false;
  // A disabled button (a text under way) does nothing.
  tk.call({focus, "invoke"});
  return true;
}

void confirm_after_text(tk_app& tk, text_offer& offer) {
  offer.ok_waiting = true;
  tk.call({status_line, "configure", "-text",
           "Die SMS wird noch gesendet \u2026 danach wird der Code gepr\u00FCft."});
}

}  // namespace tkui
