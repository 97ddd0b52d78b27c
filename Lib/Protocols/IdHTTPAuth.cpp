// The redirect and authentication loop: where a redirect may take the
// credentials, and the answers to a server's and a proxy's challenges.

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <string_view>

#include "IdExceptionCore.h"
#include "IdGlobalProtocols.h"
#include "IdHTTP.h"
#include "IdHTTPDetail.h"
#include "IdResourceStringsCore.h"
#include "IdResourceStringsProtocols.h"
#include "IdSSL.h"
#include "IdStack.h"

using detail::OriginOf;

// --------------------------------------------- redirects and authentication

bool TIdCustomHTTP::DoOnRedirect(std::string& VLocation, std::string& VMethod, int ARedirectCount) {
  bool LHandled = FHandleRedirects;
  if (OnRedirect) {
    int LCount = ARedirectCount;
    OnRedirect(this, VLocation, LCount, LHandled, VMethod);
  }
  return LHandled;
}

TIdAuthenticationClass TIdCustomHTTP::FindChallengeClass(TIdHeaderList* AChallenges,
                                                         const std::vector<std::string>& ASkip,
                                                         std::string& VScheme) {
  for (int i = 0; i < AChallenges->Count(); ++i) {
    std::string LLine = Trim(AChallenges->Get(i));
    const std::string LScheme = Fetch(LLine, " ");
    if (LScheme.empty() || PosInStrArray(LScheme, ASkip, false) >= 0) continue;
    if (TIdAuthenticationClass LClass = FindAuthClass(LScheme)) {
      VScheme = LScheme;
      return LClass;
    }
  }
  return nullptr;
}

bool TIdCustomHTTP::DoOnAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  return DoAuthorization(false, ARequest, AResponse);
}

bool TIdCustomHTTP::DoOnProxyAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  return DoAuthorization(true, ARequest, AResponse);
}

bool TIdCustomHTTP::DoAuthorization(bool AProxy, TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
  if (AProxy)
    ++FAuthProxyRetries;
  else
    ++FAuthRetries;
  TIdHeaderList* LChallenges = AProxy ? AResponse->GetProxyAuthenticate() : AResponse->GetWWWAuthenticate();
  // A server our credentials do not belong to gets none of them: it is
  // answered only with what the program hands over for it.
  bool LWithheld = !AProxy && FCredentialsWithheld;

  auto LGet = [&]() {
    return AProxy ? FProxyParameters->GetAuthentication() : ARequest->GetAuthentication();
  };
  auto LSet = [&](TIdAuthentication* A) {
    if (AProxy)
      FProxyParameters->SetAuthentication(A);
    else
      ARequest->SetAuthentication(A);
  };
  auto LUser = [&]() {
    return AProxy      ? FProxyParameters->GetProxyUsername()
           : LWithheld ? std::string()
                       : ARequest->GetUsername();
  };
  auto LPassword = [&]() {
    return AProxy      ? FProxyParameters->GetProxyPassword()
           : LWithheld ? std::string()
                       : ARequest->GetPassword();
  };
  const TIdOnSelectAuthorization& LOnSelect = AProxy ? OnSelectProxyAuthorization : OnSelectAuthorization;
  const TIdOnAuthorization& LOnAuthorization = AProxy ? OnProxyAuthorization : OnAuthorization;

  if (LWithheld && LGet()) LSet(nullptr);

  std::vector<std::string> LGaveUp;
  while (true) {
    // Made here from the challenge, by us: may be dropped for the next
    // scheme the server offers when it cannot answer at all.
    bool LFresh = false;
    if (!LGet()) {
      std::string LScheme;
      TIdAuthenticationClass LClass = FindChallengeClass(LChallenges, LGaveUp, LScheme);
      const bool LFirstChoice = LGaveUp.empty();
      if (LOnSelect && LFirstChoice) {
        const TIdAuthenticationClass LFound = LClass;
        LOnSelect(this, LClass, LChallenges);
        if (LClass != LFound) LScheme.clear();
      }
      if (!LClass) return false;
      LSet(LClass());
      LFresh = !LScheme.empty();
      if (LFresh) LGaveUp.push_back(LScheme);
    }
    TIdAuthentication* LAuthentication = LGet();
    LAuthentication->SetUserName(LUser());
    LAuthentication->SetPassword(LPassword());
    if (!AProxy) LAuthentication->GetParams()->SetValue("Authorization", LAuthentication->Authentication());
    LAuthentication->SetAuthParams(LChallenges);

    // A program that keeps saying "handled" without giving anything the
    // scheme can use must not keep us here.
    int LAsked = 0;
    while (true) {
      const TIdAuthWhatsNext LNext = LAuthentication->Next();
      if (LNext == wnDoRequest) return true;
      if (LNext == wnFail) break;
      if (!LOnAuthorization || ++LAsked > std::max(FMaxAuthRetries, 1)) return false;
      LAuthentication->SetUserName(LUser());
      LAuthentication->SetPassword(LPassword());
      bool LHandled = false;
      LOnAuthorization(this, LAuthentication, LHandled);
      if (!LHandled) return false;
      if (AProxy) {
        FProxyParameters->SetProxyUsername(LAuthentication->GetUsername());
        FProxyParameters->SetProxyPassword(LAuthentication->GetPassword());
      } else {
        ARequest->SetBasicAuthentication(true);
        ARequest->SetUsername(LAuthentication->GetUsername());
        ARequest->SetPassword(LAuthentication->GetPassword());
        if (LWithheld) {
          // The program answered this server itself: these credentials are
          // its own.
          FCredentialsOrigin = OriginOf(*FURI);
          FCredentialsWithheld = false;
          FURLCredentials = false;
          LWithheld = false;
        }
      }
    }
    // The scheme gave up. One we picked that could not even start makes
    // room for the next one the server offers.
    if (!LFresh || LAuthentication->GetCurrentStep() != 0) return false;
    LSet(nullptr);
  }
}

void TIdCustomHTTP::DoOnDisconnected() {
  TIdTCPClientCustom::DoOnDisconnected();
  if (!FHTTPProto) return;
  TIdHTTPRequest* LRequest = GetRequest();
  if (TIdAuthentication* LAuthentication = LRequest->GetAuthentication()) {
    if (LAuthentication->GetCurrentStep() == LAuthentication->Steps()) {
      if (FAuthenticationManager && !FCredentialsWithheld)
        FAuthenticationManager->AddAuthentication(LAuthentication, FURI);
      LRequest->SetAuthentication(nullptr);
    }
  }
  if (TIdAuthentication* LProxy = FProxyParameters ? FProxyParameters->GetAuthentication() : nullptr) {
    if (LProxy->GetCurrentStep() == LProxy->Steps()) LProxy->Reset();
  }
}
