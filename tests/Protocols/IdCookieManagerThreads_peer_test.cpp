// One cookie manager shared by clients on eight threads, each sending
// keep-alive GETs to nginx, whose /set-cookie sets the cookie it is asked
// for.
#include <gtest/gtest.h>

#include <string>

#include "Peers.h"
#include "SharedCookieJarRun.h"

using namespace peers;

TEST(IdCookieManagerThreadsPeer, ClientsOnEightThreadsShareOneJarAgainstNginx) {
  TNginxPeer& LNginx = SharedDaemon<TNginxPeer>("nginx");
  TOwnedPtr<TIdCookieManager> LManager(TComponent::Create<TIdCookieManager>());
  const cookiethreads::TSharedJarSettings LSettings;
  const cookiethreads::TSharedJarOutcome LOutcome =
      cookiethreads::RunSharedJar(LManager.get(), LSettings, [&](const std::string& N, const std::string& V) {
        return LNginx.Url("/set-cookie?name=" + N + "&value=" + V);
      });
  cookiethreads::ExpectNoCookieLost(LManager.get(), LSettings, LOutcome, "127.0.0.1");
}
