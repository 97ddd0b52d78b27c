// The logins to Tor's control port (TTorController::Authenticate, defined
// in this unit) and the authentication cookie file they read: a password,
// SAFECOOKIE with its proof in both directions, or NULL where Tor needs no
// login. The plain COOKIE login is never used: it would send the contents
// of whatever file the listener names to whoever listens on the port.
#pragma once

#include <sys/types.h>

#include <string>

namespace detail {
// The 32 bytes of Tor's authentication cookie in AFileName. APasswordOffered
// adds to a refusal that ControlPassword would do instead.
std::string ReadTorCookie(const std::string& AFileName, bool APasswordOffered);

// Overwrites ASecret's bytes before emptying it, so that a freed secret does
// not linger in the heap.
void WipeTorSecret(std::string& ASecret);

// Who may use APath, for a refusal for want of permission: its group when
// AGroupBit is set in its mode, else its owner. When the path itself cannot
// be looked at, its directory decides. Empty when neither can be looked at.
std::string TorAccessHint(const std::string& APath, mode_t AGroupBit);
}  // namespace detail
