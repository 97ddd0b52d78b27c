// The connection library's explicit start-up: what it installs, that calls
// nest, and that the last shut-down takes it all away again.
#include "IdCoreInit.h"

#include <gtest/gtest.h>

#include "IdException.h"
#include "IdIOHandlerStack.h"
#include "IdSocks.h"

namespace {

// What a program can see of the start-up: the default handler class and the
// proxy that a socket handler makes when its proxy is read unset.
struct TInstalled {
  bool DefaultIsStack;
  bool ImplicitProxyIsSocks;
};

TInstalled Observe() {
  TInstalled LResult{};
  LResult.DefaultIsStack = TIdIOHandler::DefaultClass() == IOHandlerClass<TIdIOHandlerStack>();
  TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
  LResult.ImplicitProxyIsSocks = dynamic_cast<TIdSocksInfo*>(LHandler->GetTransparentProxy()) != nullptr;
  return LResult;
}

}  // namespace

TEST(IdCoreInit, InstallsTheStackHandlerAndTheSocksProxy) {
  TInstalled LNow = Observe();
  EXPECT_TRUE(LNow.DefaultIsStack);
  EXPECT_TRUE(LNow.ImplicitProxyIsSocks);
  TOwnedPtr<TIdIOHandler> LHandler(TIdIOHandler::MakeDefaultIOHandler());
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(LHandler.get()), nullptr);
}

TEST(IdCoreInit, NestedCallsKeepItUntilTheLastShutDown) {
  // The test program started the library once; one more pair changes nothing.
  IdCoreInitialize();
  IdCoreFinalize();
  EXPECT_TRUE(Observe().DefaultIsStack);

  // The program's own shut-down empties the registry and the factory ...
  IdCoreFinalize();
  TInstalled LAfter = Observe();
  EXPECT_FALSE(LAfter.DefaultIsStack);
  EXPECT_FALSE(LAfter.ImplicitProxyIsSocks);
  EXPECT_TRUE(TIdIOHandler::RegisteredIOHandlers().empty());
  try {
    TOwnedPtr<TIdIOHandler> LNone(TIdIOHandler::MakeDefaultIOHandler());
    ADD_FAILURE() << "a handler was made with no class installed";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), "No IOHandler of type TIdIOHandler is installed.");
  }
  // ... and a later start-up brings everything back.
  IdCoreInitialize();
  TInstalled LAgain = Observe();
  EXPECT_TRUE(LAgain.DefaultIsStack);
  EXPECT_TRUE(LAgain.ImplicitProxyIsSocks);
}
