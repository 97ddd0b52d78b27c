#include "TorExitCountry.h"

#include "AppResourceStrings.h"
#include "IdGlobal.h"

std::string ExitNodesForCountries(const std::vector<std::string>& ACodes) {
  std::string LValue;
  for (const std::string& LCode : ACodes) {
    if (!LValue.empty()) LValue += ",";
    LValue += "{" + IdLowerCase(LCode) + "}";
  }
  return LValue;
}

void RequireTorGeoIP(TTorController& AController) {
  const std::string LCommand = "GETINFO ip-to-country/127.0.0.1";
  const TTorReply LReply = AController.Command(LCommand, LCommand);
  if (LReply.IsSuccess()) return;
  // 551 "GeoIP data not loaded"; any other refusal tells as little.
  throw ETorControlError(FormatArgs(RSTorNoGeoIPForCountries, LReply.ForMessage()));
}

void SetExitCountries(TTorController& AController, const std::vector<std::string>& ACodes) {
  AController.Expect("SETCONF ExitNodes=" + ExitNodesForCountries(ACodes));
}

void ResetExitCountries(TTorController& AController) {
  AController.Expect("RESETCONF ExitNodes");
}
