/*
 * Registers the default I/O handler, the TLS handler and the proxy factory on the first
 * initialize, and undoes the factory and handler registrations on the matching last finalize. A
 * count under a lock pairs the calls.
 */
#include "IdCoreInit.h"

#include <mutex>

#include "IdIOHandlerStack.h"
#include "IdSSLOpenSSL.h"
#include "IdSocks.h"

namespace {
std::mutex GInitLock;
int GInitCount = 0;
}  // namespace

void IdCoreInitialize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  if (GInitCount++ > 0) return;
  TIdIOHandler::SetDefaultClass<TIdIOHandlerStack>();
  // The TLS-capable handler that an https connection makes for itself.
  TIdIOHandler::RegisterIOHandler<TIdSSLIOHandlerSocketOpenSSL>();
  detail::SetDefaultTransparentProxyFactory([](TComponent* AOwner) -> TIdCustomTransparentProxy* {
    return TComponent::Create<TIdSocksInfo>(AOwner);
  });
}

void IdCoreFinalize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  // A surplus finalize leaves the count at 0.
  if (GInitCount == 0 || --GInitCount > 0) return;
  detail::SetDefaultTransparentProxyFactory(nullptr);
  TIdIOHandler::UnregisterIOHandlers();
}
