// The system clipboard as the code dialog's watch sees it: a change marker
// that moves when new content arrives, and the content as text.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tkui {
class tk_app;
}

// Absent when the marker can't be told (macOS: the pasteboard can't be
// reached). "No text on the clipboard" is a marker like any other.
using clipboard_marker = std::optional<std::string>;

class clipboard_view {
 public:
  virtual ~clipboard_view() = default;
  // The marker as it is now.
  virtual clipboard_marker change_marker() = 0;
  // The content as UTF-8 text, untrimmed; absent when there is no text or it
  // can't be read. Called only after change_marker(), for the content it saw.
  virtual std::optional<std::string> text() = 0;
};

// The clipboard seen from `tk`'s window, which must outlive the view.
//
// macOS: the marker is the general pasteboard's changeCount, which reads no
// content; only text() reads it. From macOS 15.4 a program's read of the
// pasteboard may ask the user first, so the watch reads once per new content.
// X11 keeps no count: the text itself is the marker (or one that stands for
// no text), so the same text copied again is not a change there.
std::unique_ptr<clipboard_view> system_clipboard(tkui::tk_app& tk);
