// The main window as the program makes it, for the window tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "GtkTestSupport.h"
#include "unit1.h"

namespace testsupport {

// A display, the application object and Form1 made from its layout
// resource; with AShow also shown and laid out. Any step that fails is a
// fatal failure of the calling test (in SetUp: the test body does not run).
inline void CreateMainForm(bool AShow = true) {
  std::string LError;
  if (!StartTestApplication(LError)) FAIL() << LError;
  RequireDerivedFormResource = true;
  Application->SetScaled(true);
  Application->CreateForm(Form1);
  ASSERT_NE(nullptr, Form1);
  if (AShow) {
    ASSERT_TRUE(ShowAndLayOut(Form1->GetHandle()));
  }
}

}  // namespace testsupport
