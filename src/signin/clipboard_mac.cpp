#include <dlfcn.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <string>

#include "signin/clipboard.h"
#include "signin/tk.h"

namespace {

// [[NSPasteboard generalPasteboard] changeCount] through the Objective-C
// runtime's C interface. The runtime and AppKit (which defines NSPasteboard)
// come with TkAqua, loaded before the first window: they are looked up in the
// process, not linked. Absent when they are not there.
std::optional<long> pasteboard_change_count() {
  auto get_class = reinterpret_cast<Class (*)(const char*)>(dlsym(RTLD_DEFAULT, "objc_getClass"));
  auto selector = reinterpret_cast<SEL (*)(const char*)>(dlsym(RTLD_DEFAULT, "sel_registerName"));
  void* send = dlsym(RTLD_DEFAULT, "objc_msgSend");
  if (!get_class || !selector || !send) return std::nullopt;
  Class pasteboard_class = get_class("NSPasteboard");
  if (!pasteboard_class) return std::nullopt;
  // objc_msgSend is called as the method's own type: +generalPasteboard
  // returns an object (a shared one, nothing to release), -changeCount an
  // NSInteger, which is long on 64-bit macOS.
  id general =
      reinterpret_cast<id (*)(Class, SEL)>(send)(pasteboard_class, selector("generalPasteboard"));
  if (!general) return std::nullopt;
  return reinterpret_cast<long (*)(id, SEL)>(send)(general, selector("changeCount"));
}

class pasteboard : public clipboard_view {
 public:
  explicit pasteboard(tkui::tk_app& tk) : tk_(tk) {}
  clipboard_marker change_marker() override {
    auto count = pasteboard_change_count();
    return count ? clipboard_marker(std::to_string(*count)) : std::nullopt;
  }
  std::optional<std::string> text() override {
    // TkAqua's clipboard get is the one read of the content. Content that is
    // not text is an error, possibly without a message.
    return tk_.try_call({"clipboard", "get"});
  }

 private:
  tkui::tk_app& tk_;
};

}  // namespace

std::unique_ptr<clipboard_view> system_clipboard(tkui::tk_app& tk) {
  return std::make_unique<pasteboard>(tk);
}
