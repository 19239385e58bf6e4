// The code window's text-message offer.
#include "signin/text_offer.h"

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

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

std::string button_of(size_t i) {
  return ".f.sms.number" + std::to_string(i);
}

}  // namespace

std::string texted_instructions(const std::string& number) {
  return "Der Code wurde per SMS an " + number + " gesendet.";
}

void add_text_offer(tk_app& tk, const text_message_choice& choice, const std::string& code_entry,
                    text_offer& offer) {
  if (choice.numbers.empty() || !choice.send) return;
  tk.call({"ttk::frame", ".f.sms"});
  tk.call({"pack", ".f.sms", "-pady", "0 18"});
  tk.call({"ttk::label", ".f.sms.question", "-text", no_code_text});
  tk.call({"pack", ".f.sms.question", "-pady", "0 4"});
  // The numbers are the service's text: each goes to Tk as one word, as a
  // label, and is never read as a script.
  for (size_t i = 0; i < choice.numbers.size(); ++i) {
    std::string command = "send_text_" + std::to_string(i);
    tk.call(
        {"ttk::button", button_of(i), "-text", "SMS an " + choice.numbers[i], "-command", command});
    tk.call({"pack", button_of(i), "-fill", "x", "-pady", "2"});
  }
  tk.call({"ttk::label", ".f.sms.status", "-text", "", "-foreground", "#555", "-justify", "center",
           "-wraplength", "300"});
  tk.call({"pack", ".f.sms.status", "-pady", "6 0"});

  auto set_buttons = [&tk, count = choice.numbers.size()](const char* state) {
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
    tk.call({".f.sms.status", "configure", "-text",
             done->refusal.empty() ? "SMS an " + *number + " gesendet." : done->refusal});
    tk.call({"focus", code_entry});
    if (std::exchange(offer.ok_waiting, false)) tk.call({"ok"});
  });

  for (size_t i = 0; i < choice.numbers.size(); ++i) {
    tk.command("send_text_" + std::to_string(i),
               [&tk, &offer, job, number, set_buttons, code_entry, i, send = choice.send,
                shown = choice.numbers[i]] {
                 if (!tk.alive() || offer.sending) return;
                 offer.sending = true;
                 *number = shown;
                 set_buttons("disabled");
                 tk.call({".f.sms.status", "configure", "-text", "SMS wird gesendet \u2026"});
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

}  // namespace tkui
