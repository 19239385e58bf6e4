#include "signin/clipboard.h"
#include "signin/tk.h"

namespace {

// X11 tells no change apart from the content, so the marker is the text.
class x11_clipboard : public clipboard_view {
 public:
  explicit x11_clipboard(tkui::tk_app& tk) : tk_(tk) {}
  clipboard_marker change_marker() override {
    // No text on the clipboard (empty, or not text) is an error for Tk; that
    // is known, not a marker that can't be told.
    last_ = tk_.try_call({"clipboard", "get"});
    return last_ ? "text:" + *last_ : "no text";
  }
  std::optional<std::string> text() override { return last_; }

 private:
  tkui::tk_app& tk_;
  clipboard_marker last_;
};

}  // namespace

std::unique_ptr<clipboard_view> system_clipboard(tkui::tk_app& tk) {
  return std::make_unique<x11_clipboard>(tk);
}
