#include "IdProtocolsInit.h"

#include <mutex>

#include "IdAuthentication.h"
#include "IdAuthenticationDigest.h"
#include "IdAuthenticationNTLM.h"

namespace {
std::mutex GInitLock;
int GInitCount = 0;
}  // namespace

void IdProtocolsInitialize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  if (GInitCount++ > 0) return;
  // The schemes are registered here, where the units meet, so that the
  // base unit of the schemes does not include its own derived units.
  RegisterAuthenticationMethod("Basic", AuthenticationClass<TIdBasicAuthentication>());
  RegisterAuthenticationMethod("Digest", AuthenticationClass<TIdDigestAuthentication>());
  RegisterAuthenticationMethod("NTLM", AuthenticationClass<TIdNTLMAuthentication>());
}

void IdProtocolsFinalize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  // At zero, an unmatched call returns without making the count negative.
  if (GInitCount == 0 || --GInitCount > 0) return;
  detail::FreeAuthenticationRegistry();
}
