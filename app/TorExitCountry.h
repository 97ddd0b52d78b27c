// Choosing the exit's country through Tor's ExitNodes option: only in Tor's
// running configuration (SAVECONF is never sent, so torrc stays as the user
// wrote it), with StrictNodes left as the user has it.
#pragma once

#include <string>
#include <vector>

#include "TorController.h"

// "{de},{nl}" for {"DE", "NL"}: Tor's form of countries in a node list.
std::string ExitNodesForCountries(const std::vector<std::string>& ACodes);

// Raises ETorControlError with RSTorNoGeoIPForCountries when Tor has no
// GeoIP data: it would then match no relay to a country. Asks
// ip-to-country of a loopback address, which any loaded data answers
// ("??").
void RequireTorGeoIP(TTorController& AController);

// SETCONF ExitNodes=... for the countries ACodes.
void SetExitCountries(TTorController& AController, const std::vector<std::string>& ACodes);
// RESETCONF ExitNodes: Tor's default, any exit.
void ResetExitCountries(TTorController& AController);
