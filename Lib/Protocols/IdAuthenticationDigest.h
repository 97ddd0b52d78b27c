// Digest access authentication (RFC 7616, and the older RFC 2617 form
// without qop): the password never leaves the client, only a hash over it,
// the server's nonce, our cnonce and the request.
#pragma once

#include <cstdint>
#include <string>

#include "IdAuthentication.h"

class TIdDigestAuthentication : public TIdAuthentication {
 public:
  // Forgets the challenge as well as the step.
  void Reset() override;
  // Each request gets the next nonce count and a fresh cnonce.
  void SetRequest(const std::string& AMethod, const std::string& AURI) override;
  // Empty until a challenge has been accepted by Next. Raises
  // EIdAuthenticationError for credentials, a method or a target holding a
  // CR, LF or NUL.
  std::string Authentication() override;
  // Whether AuthParams hold a Digest challenge we can answer: a nonce, an
  // algorithm we compute, qop "auth" or none, and no CR, LF or NUL anywhere
  // in it (realm, nonce and opaque are sent back to the server).
  bool CanAuthenticate() const override;

  // The challenge that was accepted.
  const std::string& GetRealm() const { return FRealm; }
  const std::string& GetNonce() const { return FNonce; }
  const std::string& GetOpaque() const { return FOpaque; }
  // As the server wrote it ("MD5", "SHA-256", "MD5-sess", ...); empty when
  // the challenge named none, which means MD5.
  const std::string& GetAlgorithm() const { return FAlgorithm; }
  // "auth", or empty for a server that offers no qop.
  const std::string& GetQop() const { return FQop; }
  bool GetUserHash() const { return FUserHash; }

  // The request being answered, as SetRequest gave it.
  const std::string& GetMethod() const { return FMethod; }
  const std::string& GetURI() const { return FURI; }
  // Set by SetRequest; settable so that a known exchange can be replayed.
  std::uint32_t GetNonceCount() const { return FNonceCount; }
  void SetNonceCount(std::uint32_t AValue) { FNonceCount = AValue; }
  const std::string& GetCNonce() const { return FCNonce; }
  void SetCNonce(const std::string& AValue) { FCNonce = AValue; }

 protected:
  // Step 0: take the strongest Digest challenge we can answer; ask for
  // credentials or send them. Step 1 (the server refused our answer): try
  // again only when the server says our nonce was merely stale.
  TIdAuthWhatsNext DoNext() override;
  int GetSteps() const override { return 1; }

 private:
  struct TChallenge {
    std::string Realm, Nonce, Opaque, Algorithm, Qop;
    bool UserHash = false, Sha256 = false, Session = false, Stale = false;
  };
  // The best answerable Digest challenge of AuthParams; false when there is
  // none.
  bool BestChallenge(TChallenge& VChallenge) const;
  // Reads the best answerable challenge into the fields; false when there
  // is none. VStale receives its stale flag.
  bool ReadChallenge(bool& VStale);
  std::string Hash(const std::string& AData) const;

  std::string FRealm;
  std::string FNonce;
  std::string FOpaque;
  std::string FAlgorithm;
  std::string FQop;
  bool FUserHash = false;
  bool FSha256 = false;
  bool FSession = false;
  std::string FMethod = "GET";
  std::string FURI = "/";
  std::uint32_t FNonceCount = 0;
  std::string FCNonce;
};
