// An X display for the window tests: the one in DISPLAY when that is set,
// otherwise a private Xvfb started on a free display number, which is stopped
// by its PID when the test program ends (and dies with it if it crashes).
#pragma once

#include <string>

namespace testsupport {

// True when a display is available; DISPLAY then names it. On failure AError
// says why. Later calls return the first call's result at once.
bool EnsureTestDisplay(std::string& AError);

}  // namespace testsupport
