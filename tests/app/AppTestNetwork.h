// The private Tor network that every test of test_app_testnet shares
// (TestNetwork.h: started by the first test that asks for it, stopped after
// the last one), under the names the command line's tests use.
#pragma once

#include <string>

#include "TestNetwork.h"

namespace testsupport {

using testnet::KExitPlaces;
using testnet::TExitPlace;

// The place of AAddress; nullptr for an address that is no exit's.
inline const TExitPlace* ExitPlace(const std::string& AAddress) {
  return testnet::PlaceAt(AAddress);
}

// The shared network; throws peers::EPeerError (on every call) when it did
// not start.
inline peers::TTorNetwork& AppTestNetwork() {
  return testnet::Network();
}

}  // namespace testsupport
