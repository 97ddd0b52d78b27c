/*
 * Blocks core dumps twice, as one piped to a handler ignores the size limit.
 */
#include "ProcessHardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void HardenProcess() {
  const struct rlimit LNoCore = {0, 0};
  setrlimit(RLIMIT_CORE, &LNoCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
