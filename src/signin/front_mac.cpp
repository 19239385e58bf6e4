#include <unistd.h>

#include <string>

#include "signin/front.h"

void bring_to_front() {
  // The process id is our own number, so splicing it into the script is safe.
  std::string script =
      "tell application \"System Events\" to set frontmost of (first process whose unix id is " +
      std::to_string(getpid()) + ") to true";
  // By its full path: an app's `do shell script` gives us PATH=/usr/bin:/bin:/usr/sbin:/sbin,
  // and nothing else on a PATH may stand in for it.
  start_detached({"/usr/bin/osascript", "-e", script});
}
