// Puts a routine behind the window's check for one test and puts the one
// before it back at the end, so that no test leaves its stand-in behind.
#pragma once

#include <utility>

#include "unit1.h"

class TCheckScope {
 public:
  explicit TCheckScope(detail::TCheckRoutine ARoutine)
      : FSaved(detail::SetCheckRoutine(std::move(ARoutine))) {}
  ~TCheckScope() { detail::SetCheckRoutine(std::move(FSaved)); }
  TCheckScope(const TCheckScope&) = delete;
  TCheckScope& operator=(const TCheckScope&) = delete;

 private:
  detail::TCheckRoutine FSaved;
};
