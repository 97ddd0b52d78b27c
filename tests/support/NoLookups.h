// For the tests that must not look any name up: a lookup would ask the
// configured name server, beyond loopback. While a TNoLookups lives, every
// lookup of the stack is counted and refused; at its end the test fails if
// there was one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "IdStackUnix.h"

namespace testsupport {

inline std::atomic<int> GLookups{0};

inline int RefusingLookup(const std::string& /*AHostName*/, TIdIPVersion /*AIPVersion*/,
                          std::string& /*VAddress*/) {
  ++GLookups;
  return 0;
}

}  // namespace testsupport

class TNoLookups {
 public:
  TNoLookups() {
    testsupport::GLookups = 0;
    TIdStackUnix::SetHostLookupProc(&testsupport::RefusingLookup);
  }
  ~TNoLookups() {
    TIdStackUnix::SetHostLookupProc(nullptr);
    EXPECT_EQ(testsupport::GLookups.load(), 0) << "the stack looked a name up";
  }
  TNoLookups(const TNoLookups&) = delete;
  TNoLookups& operator=(const TNoLookups&) = delete;
};
