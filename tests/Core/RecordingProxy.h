// A transparent proxy kind for tests: enabled or not as the test says, and
// MakeConnection only records its arguments (and may write a greeting over
// the handler, so that a test can see where the handler is connected).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IdCustomTransparentProxy.h"
#include "IdGlobal.h"
#include "IdIOHandler.h"

class TRecordingProxy : public TIdCustomTransparentProxy {
 public:
  struct TCall {
    TIdIOHandler* IOHandler;
    std::string Host;
    std::uint16_t Port;
    TIdIPVersion IPVersion;
  };

  bool GetEnabled() override { return FEnabled; }
  void SetEnabled(bool AValue) override { FEnabled = AValue; }
  TIdCustomTransparentProxy* CreateOfSameClass(TComponent* AOwner) const override {
    return Create<TRecordingProxy>(AOwner);
  }
  void Assign(TPersistent* ASource) override {
    TIdCustomTransparentProxy::Assign(ASource);
    if (auto* LSource = dynamic_cast<TRecordingProxy*>(ASource)) {
      FEnabled = LSource->FEnabled;
      FGreeting = LSource->FGreeting;
    }
  }

  // Written with WriteDirect by every MakeConnection when not empty.
  void SetGreeting(const std::string& AValue) { FGreeting = AValue; }
  const std::vector<TCall>& Calls() const { return FCalls; }

 protected:
  void MakeConnection(TIdIOHandler* AIOHandler, const std::string& AHost, std::uint16_t APort,
                      TIdIPVersion AIPVersion) override {
    FCalls.push_back({AIOHandler, AHost, APort, AIPVersion});
    if (!FGreeting.empty()) AIOHandler->WriteDirect(TIdBytes(FGreeting.begin(), FGreeting.end()));
  }

 private:
  bool FEnabled = true;
  std::string FGreeting;
  std::vector<TCall> FCalls;
};

// A second kind, so that a change of class can be seen.
class TOtherRecordingProxy : public TRecordingProxy {
 public:
  TIdCustomTransparentProxy* CreateOfSameClass(TComponent* AOwner) const override {
    return Create<TOtherRecordingProxy>(AOwner);
  }
};
