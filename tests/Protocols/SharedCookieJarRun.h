// One cookie manager shared by clients on several threads, as its header
// promises: each thread makes clients one after the other, attaches each to
// the manager, sends keep-alive GETs whose replies set one cookie each, and
// frees the client. Used against nginx and against an in-test server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IdCookieManager.h"
#include "IdHTTP.h"

namespace cookiethreads {

struct TSharedJarSettings {
  int Threads = 8;
  int ClientsPerThread = 12;
  int RequestsPerClient = 4;
};

// What the threads saw.
struct TSharedJarOutcome {
  // Every cookie a reply set, as "name=value".
  std::vector<std::string> Cookies;
  // Requests that failed or whose reply set another cookie than asked.
  std::vector<std::string> Failures;
  // Requests sent on the connection of the request before them.
  int ReusedConnections = 0;
};

// AUrl(name, value) names a resource that replies with
// "Set-Cookie: name=value; Path=/jar" (a path no request goes to, so that
// the Cookie headers stay short however full the jar gets).
inline TSharedJarOutcome RunSharedJar(
    TIdCookieManager* AManager, const TSharedJarSettings& ASettings,
    const std::function<std::string(const std::string&, const std::string&)>& AUrl) {
  TSharedJarOutcome LOutcome;
  std::mutex LLock;
  std::vector<std::thread> LThreads;
  for (int T = 0; T < ASettings.Threads; ++T) {
    LThreads.emplace_back([&, T] {
      std::vector<std::string> LCookies, LFailures;
      int LReused = 0;
      for (int C = 0; C < ASettings.ClientsPerThread; ++C) {
        TOwnedPtr<TIdHTTP> LHTTP(TComponent::Create<TIdHTTP>());
        LHTTP->SetReadTimeout(10000);
        LHTTP->SetCookieManager(AManager);
        std::uint16_t LLastPort = 0;
        for (int R = 0; R < ASettings.RequestsPerClient; ++R) {
          const std::string LName =
              "t" + std::to_string(T) + "c" + std::to_string(C) + "r" + std::to_string(R);
          const std::string LValue = "v" + std::to_string(T * 1000000 + C * 1000 + R);
          try {
            const std::string LBody = LHTTP->Get(AUrl(LName, LValue));
            const std::string LSet = LHTTP->GetResponse()->GetRawHeaders()->Values("Set-Cookie");
            if (LBody != "ok\n" || LSet != LName + "=" + LValue + "; Path=/jar")
              LFailures.push_back(LName + ": body '" + LBody + "', Set-Cookie '" + LSet + "'");
            else
              LCookies.push_back(LName + "=" + LValue);
          } catch (const Exception& E) {
            LFailures.push_back(LName + ": " + E.Message());
          }
          TIdIOHandlerSocket* LSocket = LHTTP->GetSocket();
          const std::uint16_t LPort = LSocket && LSocket->GetBinding() ? LSocket->GetBinding()->GetPort() : 0;
          if (R > 0 && LPort != 0 && LPort == LLastPort) ++LReused;
          LLastPort = LPort;
        }
      }
      std::lock_guard LGuard(LLock);
      LOutcome.Cookies.insert(LOutcome.Cookies.end(), LCookies.begin(), LCookies.end());
      LOutcome.Failures.insert(LOutcome.Failures.end(), LFailures.begin(), LFailures.end());
      LOutcome.ReusedConnections += LReused;
    });
  }
  for (std::thread& LThread : LThreads) LThread.join();
  return LOutcome;
}

// Every request succeeded on a kept-alive connection, and every cookie a
// reply set is in the jar with its value, nothing else.
inline void ExpectNoCookieLost(TIdCookieManager* AManager, const TSharedJarSettings& ASettings,
                               const TSharedJarOutcome& AOutcome, const std::string& AHost) {
  const int LRequests = ASettings.Threads * ASettings.ClientsPerThread * ASettings.RequestsPerClient;
  EXPECT_TRUE(AOutcome.Failures.empty())
      << AOutcome.Failures.size() << " failed, the first: " << AOutcome.Failures[0];
  EXPECT_EQ(static_cast<int>(AOutcome.Cookies.size()), LRequests);
  EXPECT_EQ(AOutcome.ReusedConnections,
            ASettings.Threads * ASettings.ClientsPerThread * (ASettings.RequestsPerClient - 1))
      << "every request after a client's first goes on its kept-alive connection";
  TIdCookies* LJar = AManager->GetCookieCollection();
  int LMissing = 0;
  std::string LFirstMissing;
  for (const std::string& LCookie : AOutcome.Cookies) {
    const std::string LName = LCookie.substr(0, LCookie.find('='));
    const TIdCookie* LStored = LJar->GetCookieByNameAndDomain(LName, AHost);
    if (!LStored || LStored->GetClientCookie() != LCookie || LStored->GetPath() != "/jar") {
      if (LMissing++ == 0) LFirstMissing = LCookie;
    }
  }
  EXPECT_EQ(LMissing, 0) << "the first lost: " << LFirstMissing;
  TIdCookieList* LList = LJar->LockCookieList(caRead);
  const int LStoredCount = LList->Count();
  LJar->UnlockCookieList(caRead);
  EXPECT_EQ(LStoredCount, static_cast<int>(AOutcome.Cookies.size()));
  EXPECT_EQ(LJar->Count(), LStoredCount) << "no item left behind";
}

}  // namespace cookiethreads
