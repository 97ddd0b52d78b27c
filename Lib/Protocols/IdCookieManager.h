// The cookie store of HTTP clients: takes the cookies that replies set and
// adds the matching ones to requests. One manager may serve clients on
// several threads: each client is attached (SetCookieManager), used and
// freed on its own thread, while the manager lives on; free the manager
// once no client uses it any more.
#pragma once

#include <functional>
#include <string>

#include "Classes.h"
#include "IdBaseComponent.h"
#include "IdCookie.h"
#include "IdHeaderList.h"
#include "IdURI.h"

using TIdOnNewCookieEvent = std::function<void(TObject* ASender, TIdCookie* ACookie, bool& VAccept)>;
using TIdOnCookieManagerEvent = std::function<void(TObject* ASender, TIdCookies* ACookieCollection)>;

class TIdCookieManager : public TIdBaseComponent {
 public:
  ~TIdCookieManager() override;

  TIdOnCookieManagerEvent OnCreate;
  TIdOnCookieManagerEvent OnDestroy;
  TIdOnNewCookieEvent OnNewCookie;

  // Creates the collection, then DoOnCreate.
  void InitComponent() override;
  // Removes the expired cookies and calls DoOnDestroy while the manager is
  // whole.
  void BeforeDestruction() override;

  // Parses a Set-Cookie value received from AURI, asks DoOnNewCookie, and
  // stores it with replacement.
  void AddServerCookie(const std::string& ACookie, const TIdURI* AURI);
  void AddServerCookies(const TStrings* ACookies, const TIdURI* AURI);
  // Copies the stored cookies of ASource (or one cookie) in; each copy goes
  // through DoOnNewCookie and is stored with replacement, without a URI.
  void AddCookies(TIdCookieManager* ASource);
  void CopyCookie(TIdCookie* ACookie);
  // Adds one "Cookie" header with the cookies for a request to AURI
  // (ASecure: the request goes over a secure protocol): longer paths first,
  // then older cookies first. Nothing when no cookie matches.
  void GenerateClientCookies(const TIdURI* AURI, bool ASecure, TIdHeaderList* AHeaders);
  // Removes and frees the expired cookies.
  void CleanupCookieList();

  TIdCookies* GetCookieCollection() const { return FCookieCollection; }

 protected:
  virtual void DoOnCreate();
  virtual void DoOnDestroy();
  // True unless OnNewCookie refuses the cookie.
  virtual bool DoOnNewCookie(TIdCookie* ACookie);

 private:
  void StoreNewCookie(TIdCookie* ACookie, const TIdURI* AURI);

  TIdCookies* FCookieCollection = nullptr;
  bool FDestroyHandled = false;
};
