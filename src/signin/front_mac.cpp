#include <unistd.h>

#include <string>

#include "signin/front.h"

void bring_to_front() {
  // The process id is our own number, so splicing it into the script is safe.
  std::string script =
      "tell application \"System Events\" to set frontmost of (first process whose unix id is " +
      std::to_string(getpid()) + ") to true";
  start_detached({"osascript", "-e", script});
}
