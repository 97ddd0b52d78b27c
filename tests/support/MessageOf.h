// The message of the exception a call raises, for tests that compare it
// whole. E is the type the test expects: any other escapes and fails the
// test. ANone stands for "it returned"; each test file picks one that none
// of its expected messages can be.
#pragma once

#include <functional>
#include <string>

#include "SysUtils.h"

template <class E = Exception>
std::string MessageOf(const std::function<void()>& ACall, const std::string& ANone = "(no exception)") {
  try {
    ACall();
  } catch (const E& LError) {
    return LError.Message();
  }
  return ANone;
}
