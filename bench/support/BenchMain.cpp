// The entry point of every benchmark program: the libraries start up in their
// order before the first benchmark and shut down in reverse after the last.
#include <benchmark/benchmark.h>

#include "IdCoreInit.h"
#include "IdProtocolsInit.h"
#include "IdSystemInit.h"

int main(int argc, char** argv) {
  IdSystemInitialize();
  IdCoreInitialize();
  IdProtocolsInitialize();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  IdProtocolsFinalize();
  IdCoreFinalize();
  IdSystemFinalize();
  return 0;
}
