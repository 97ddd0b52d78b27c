// NTLM is registered so that a challenge naming it finds a class, but this
// system does not speak it: the scheme gives up at its first step, and the
// client reports the server's refusal as for any challenge it cannot answer.
#pragma once

#include <string>

#include "IdAuthentication.h"

class TIdNTLMAuthentication : public TIdAuthentication {
 public:
  // Nothing to send.
  std::string Authentication() override;
  // NTLM authenticates the connection, not the request.
  bool KeepAlive() const override { return true; }
  // Never: the selection passes over NTLM to the next scheme offered.
  bool CanAuthenticate() const override { return false; }

 protected:
  TIdAuthWhatsNext DoNext() override;
};
