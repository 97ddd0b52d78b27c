// Holds one use of the socket stack for a scope, as a networking component
// would, so that tests can call GStack directly. Header-only: the support
// .cpp files are linked into every test program, including those without
// the socket layer.
#pragma once

#include "IdStack.h"

class TStackUser {
 public:
  TStackUser() { TIdStack::IncUsage(); }
  ~TStackUser() { TIdStack::DecUsage(); }
  TStackUser(const TStackUser&) = delete;
  TStackUser& operator=(const TStackUser&) = delete;
};
