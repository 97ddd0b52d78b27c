// The window's renewal, behind "change tor exit node": one connection to
// Tor's control port that logs in and asks for new circuits. The
// conversation itself is the shared control-connection unit's
// (TorController, with its logins in TorLogin).
#pragma once

#include <cstdint>
#include <string>

#include "Settings.h"
#include "TorController.h"

// The window's renewal: Tor's control port at TorControlAddress (when not
// set: the first that accepts of the places TorDiscovery tries), logged in
// with ControlPassword (or, when that is empty, with what Tor offers). Both
// settings are read, and a bad value refused, before anything is sent.
void RenewTorCircuitWithSettings();

namespace detail {

// Connects to AAddress, logs in with APassword (see
// TTorController::Authenticate) and sends SIGNAL NEWNYM, waiting for Tor's
// "250" to each command. Each reply must be complete within AReadTimeout
// milliseconds. The connection is closed and freed in every case. A password
// with CR, LF or NUL is refused before connecting.
void RenewTorCircuitAt(const TTorAddress& AAddress, const std::string& APassword, int AReadTimeout);
// The same for a TCP control port at AHost:APort.
void RenewTorCircuitAt(const std::string& AHost, std::uint16_t APort, const std::string& APassword,
                       int AReadTimeout);

}  // namespace detail
