// The entry point of every test program: the libraries that the program
// links start up in their order before the first test and shut down in the
// reverse order after the last, as in the real programs. EXITWATCH_TEST_LAYER
// says how far up the program links: 0 the platform layer only, 1 the
// foundation, 2 connections, 3 the HTTP library.
#include <gtest/gtest.h>

#if EXITWATCH_TEST_LAYER >= 3
#include "IdProtocolsInit.h"
using TTestLibraries = TLibrariesScope;
#elif EXITWATCH_TEST_LAYER >= 2
#include "IdCoreInit.h"
using TTestLibraries = TIdCoreScope;
#elif EXITWATCH_TEST_LAYER >= 1
#include "IdSystemInit.h"
using TTestLibraries = TIdSystemScope;
#else
struct TTestLibraries {};
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  [[maybe_unused]] const TTestLibraries LLibraries;
  return RUN_ALL_TESTS();
}
