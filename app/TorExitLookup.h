// Tor's own view of an exit: the STREAM event of one of our connections,
// the circuit it went out on, that circuit's last hop, the relay's address
// in its router status entry and Tor's GeoIP country for it.
#pragma once

#include <optional>
#include <string>

#include "TorController.h"

// A relay as circuit-status names it: "$FP~nickname".
struct TTorRelay {
  std::string Fingerprint;  // 40 hexadecimal digits, without "$"
  std::string Nickname;     // empty when Tor gave none
  bool operator==(const TTorRelay&) const = default;
};

// One STREAM event.
struct TTorStreamEvent {
  std::string StreamId;
  std::string Status;  // NEW, SENTCONNECT, SUCCEEDED, FAILED, CLOSED, ...
  std::string CircuitId;
  std::string Target;
  std::string SourceAddr;  // only in NEW events
  std::string Purpose;
  std::string Reason;  // why a stream failed or closed
};

struct TTorExitView {
  TTorRelay Relay;
  std::string Address;  // from the relay's router status entry
  // Tor's GeoIP answer, lower case: "??" for an address it has no country
  // for, empty when it has no GeoIP data at all.
  std::string Country;
};

// The STREAM event that AEvent is; none for any other event.
std::optional<TTorStreamEvent> ParseStreamEvent(const TTorReply& AEvent);

// Waits (at most ATimeout milliseconds) through the STREAM events of a
// controller subscribed to them for the stream whose SOURCE_ADDR is
// ASourceAddr (our SOCKS connection's local "address:port"; an IPv6 address
// with or without brackets), and returns the circuit it succeeded on. Raises when the stream fails or does
// not show up. With AAttachedSuffices, SENTCONNECT (Tor has attached the
// stream to a circuit and asked the exit to connect) is enough: the exit is
// chosen, whether or not the destination answers.
std::string WaitForStreamCircuit(TTorController& AController, const std::string& ASourceAddr, int ATimeout,
                                 bool AAttachedSuffices = false);

// The last hop of circuit ACircuitId in a circuit-status value (whatever the
// circuit's purpose); none when the circuit is not listed or has no path.
std::optional<TTorRelay> ExitOfCircuit(const std::string& ACircuitStatus, const std::string& ACircuitId);

// The address field of the "r" line of a router status entry; empty when
// there is none.
std::string AddressOfRouterStatus(const std::string& AStatus);

// circuit-status, then ns/id/<fingerprint>, then ip-to-country/<address>.
TTorExitView LookUpExit(TTorController& AController, const std::string& ACircuitId);
