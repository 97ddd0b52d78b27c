// The conversation behind "change tor exit node": one connection to Tor's
// control port that logs in and asks for new circuits.
//
// Each command's answer is read before the next command is written. Tor
// closes the connection after a failed login, so a SIGNAL written blindly
// would either vanish unseen (a wrong password reported as success) or turn
// the real cause into a socket error.
#pragma once

#include <cstdint>
#include <string>

#include "SysUtils.h"

// Raised when Tor answers a command with anything but success, or does not
// answer in time. The message carries Tor's reply text, never the password.
class ETorControlError : public Exception {
 public:
  using Exception::Exception;
};

namespace detail {

// Where the program finds Tor's control port, and how long it waits for
// each of Tor's replies.
inline constexpr char KTorControlHost[] = "127.0.0.1";
inline constexpr std::uint16_t KTorControlPort = 9051;
inline constexpr int KTorControlReadTimeout = 5000;

// AValue as the inside of a quoted string of the control protocol: a
// backslash before each double quote and each backslash.
std::string TorControlEscape(const std::string& AValue);

// Connects to AHost:APort, sends AUTHENTICATE with APassword and waits for
// Tor's "250", then sends SIGNAL NEWNYM and waits for its "250". Each reply
// must be complete within AReadTimeout milliseconds. The connection is
// closed and freed in every case. The password goes out as its own bytes;
// one with CR, LF or NUL is refused before connecting.
void RenewTorCircuitAt(const std::string& AHost, std::uint16_t APort, const std::string& APassword,
                       int AReadTimeout);

}  // namespace detail
