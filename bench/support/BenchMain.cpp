// The entry point of every benchmark program: the libraries start up in their
// order before the first benchmark and shut down in reverse after the last.
#include <benchmark/benchmark.h>

#include "IdProtocolsInit.h"

int main(int argc, char** argv) {
  const TLibrariesScope LLibraries;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
