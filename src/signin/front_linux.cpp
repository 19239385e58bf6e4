#include "signin/front.h"

// X11 has no notion of a frontmost application; `raise` and -topmost on the
// window are what a window manager honours.
void bring_to_front() {}
