#include "WindowRenewal.h"

#include <memory>
#include <string>

#include "AppResourceStrings.h"
#include "IdGlobalProtocols.h"
#include "TorDiscovery.h"

void RenewTorCircuitWithSettings() {
  const std::string LPassword = ControlPassword();
  // The control port found when TorControlAddress is not set; the window
  // says nothing of it.
  TTorDiscovery LDiscovery;
  const std::unique_ptr<TTorController> LTor = LDiscovery.ConnectControl(KTorControlReadTimeout);
  LTor->Authenticate(LPassword);
  LTor->Expect("SIGNAL NEWNYM");
  LTor->Disconnect();
}

void detail::RenewTorCircuitAt(const TTorAddress& AAddress, const std::string& APassword, int AReadTimeout) {
  // A line break would end the command line early and let the rest of the
  // value run as a command of its own.
  RefuseLineBreak<ETorControlError>(RSTorControlPasswordBadCharacter, APassword);
  // On a failure the controller closes quietly, so that the failure that
  // ended the conversation is the one reported.
  TTorController LTor(AAddress, AReadTimeout);
  ConnectToTorControl(LTor);
  LTor.Authenticate(APassword);
  LTor.Expect("SIGNAL NEWNYM");
  LTor.Disconnect();
}

void detail::RenewTorCircuitAt(const std::string& AHost, std::uint16_t APort, const std::string& APassword,
                               int AReadTimeout) {
  TTorAddress LAddress;
  LAddress.Host = AHost;
  LAddress.Port = APort;
  RenewTorCircuitAt(LAddress, APassword, AReadTimeout);
}
