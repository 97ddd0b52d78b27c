// The HTTP library's explicit start-up: the built-in schemes come with it and
// go with its last shut-down.
#include "IdProtocolsInit.h"

#include <gtest/gtest.h>

#include "IdAuthentication.h"
#include "IdAuthenticationDigest.h"
#include "IdAuthenticationNTLM.h"

TEST(IdProtocolsInit, TheLastShutDownFreesTheSchemesAndAStartUpBringsThemBack) {
  IdProtocolsInitialize();
  IdProtocolsFinalize();
  EXPECT_EQ(FindAuthClass("Digest"), AuthenticationClass<TIdDigestAuthentication>());

  IdProtocolsFinalize();
  for (const char* LName : {"Basic", "Digest", "NTLM"}) EXPECT_EQ(FindAuthClass(LName), nullptr) << LName;

  IdProtocolsInitialize();
  EXPECT_EQ(FindAuthClass("Basic"), AuthenticationClass<TIdBasicAuthentication>());
  EXPECT_EQ(FindAuthClass("Digest"), AuthenticationClass<TIdDigestAuthentication>());
  EXPECT_EQ(FindAuthClass("NTLM"), AuthenticationClass<TIdNTLMAuthentication>());
}
