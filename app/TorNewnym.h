// NEWNYM with feedback: the signal, and Tor's report of the switch or of
// the delay its rate limit imposes.
#pragma once

#include <functional>
#include <string>

#include "TorController.h"

// Tor delays a switch by at most 10 seconds (one every 10 seconds); a
// longer announced delay is not honoured beyond this, in milliseconds from
// the first notice, whatever more notices say.
inline constexpr int KTorMaxSwitchWait = 30000;

struct TTorRenewal {
  // True once Tor reported the switch ("650 SIGNAL NEWNYM").
  bool Switched = false;
  // The delay Tor announced for the switch (its rate limit), 0 for none.
  int DelaySeconds = 0;
  // How long the report was waited for, in milliseconds: from the answer,
  // or from the first notice of a delay.
  int WaitMs = 0;
  // The announced delay was longer than the bound allowed.
  bool DelayCut = false;
};

// Subscribes AController (logged in) to SIGNAL and NOTICE events, sends
// SIGNAL NEWNYM, and waits for Tor's report of the switch: at most the
// controller's reply time-out when Tor switches at once, or the delay
// announced in the first notice and then AExtraWait milliseconds, but never
// more than AMaxWait milliseconds after that notice. AOnDelay, when set,
// hears of the announced delay at once.
TTorRenewal RenewCircuits(TTorController& AController, int AExtraWait,
                          const std::function<void(int ASeconds)>& AOnDelay = nullptr,
                          int AMaxWait = KTorMaxSwitchWait);

// The failure of a renewal that Tor took but whose switch it did not report
// in time.
std::string SwitchNotReported(const TTorRenewal& ARenewal);
