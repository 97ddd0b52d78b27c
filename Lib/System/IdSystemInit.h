// The start-up and shut-down of the foundation library. Every program (and
// every test program) calls IdSystemInitialize() before it uses the library,
// and IdSystemFinalize() when it is done, after its last component is gone.
// Registration is explicit because a static library keeps only the object
// files that something names: a registration in a static initialiser would
// run or not depending on what else the program happens to link.
#pragma once

// Sets the socket stack and socket-list classes and the text search that
// IdPos uses. Calls nest: only the first one does the work.
void IdSystemInitialize();
// Releases the shared text encodings once the last IdSystemInitialize() has
// its matching call.
void IdSystemFinalize();

// Starts the foundation library for the life of the object: for programs
// that link nothing above it.
class TIdSystemScope {
 public:
  TIdSystemScope() { IdSystemInitialize(); }
  ~TIdSystemScope() { IdSystemFinalize(); }
  TIdSystemScope(const TIdSystemScope&) = delete;
  TIdSystemScope& operator=(const TIdSystemScope&) = delete;
};
