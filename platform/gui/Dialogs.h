// Modal message boxes.
#pragma once

#include <string>

// Shows a plain modal box (no icon) with AText and one OK button, titled with
// the application's title; returns when the user closes it.
void ShowMessage(const std::string& AText);

namespace detail {
// The modal error box with the buttons OK (the default) and Abort. True when
// the user chose Abort; OK, Escape and closing the box give false.
bool RunErrorBox(const std::string& ATitle, const std::string& AText);
}  // namespace detail
