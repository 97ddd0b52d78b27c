// NEWNYM with feedback: the signal, and Tor's report of the switch or of
// the delay its rate limit imposes.
#pragma once

#include <functional>

#include "TorController.h"

struct TTorRenewal {
  // True once Tor reported the switch ("650 SIGNAL NEWNYM").
  bool Switched = false;
  // The delay Tor announced for the switch (its rate limit), 0 for none.
  int DelaySeconds = 0;
};

// Subscribes AController (logged in) to SIGNAL and NOTICE events, sends
// SIGNAL NEWNYM, and waits for Tor's report of the switch: at most the
// controller's reply time-out when Tor switches at once, or the announced delay and then
// AExtraWait milliseconds. AOnDelay, when set, hears of an announced delay
// at once.
TTorRenewal RenewCircuits(TTorController& AController, int AExtraWait,
                          const std::function<void(int ASeconds)>& AOnDelay = nullptr);
