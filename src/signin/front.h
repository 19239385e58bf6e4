// Bringing the process's windows to the front, and the detached child
// process that macOS needs for it.
#pragma once

#include <string>
#include <vector>

// Makes this process the frontmost application. macOS: asks System Events
// through /usr/bin/osascript, started detached and never waited for, so an
// Automation permission refused (or still being asked for) changes nothing
// and the windows open all the same; a failure to start osascript is raised.
// Other systems: nothing to do, the window's own Tk settings are all there is.
void bring_to_front();

// Starts `argv` (no shell; a program name without a slash is searched on
// PATH) in a session of its own with standard input, output and error on the
// null device and no other open
// files, and returns its process id at once. A background thread reaps it
// when it ends, so it leaves no zombie; nobody looks at its exit status.
// Raises a failure when the program can't be started.
int start_detached(const std::vector<std::string>& argv);
