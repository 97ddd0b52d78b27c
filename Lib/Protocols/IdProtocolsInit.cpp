/*
 * Mutex-guarded counting fills the authentication registry on the first start-up call and frees it
 * on the last matching shut-down.
 */
#include "IdProtocolsInit.h"

#include <mutex>

#include "IdAuthentication.h"

namespace {
std::mutex GInitLock;
int GInitCount = 0;
}  // namespace

void IdProtocolsInitialize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  if (GInitCount++ > 0) return;
  detail::RegisterBuiltInAuthentications();
}

void IdProtocolsFinalize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  // At zero, an unmatched call returns without making the count negative.
  if (GInitCount == 0 || --GInitCount > 0) return;
  detail::FreeAuthenticationRegistry();
}
