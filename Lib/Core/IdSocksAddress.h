// The one decoder of the address that SOCKS 5 puts on the wire after a
// three-byte head: in every reply to a request (RFC 1928, section 6) and in
// the header of every relayed datagram (section 7). It is pure: it looks at
// the bytes received so far and says either what they hold or how many more
// it needs, so a reader can ask the connection for exactly that many and
// never take a byte beyond the frame (what follows a CONNECT reply is the
// tunnel's, what follows a datagram header is the payload).
//
//   reply:            +-----+-----+-----+------+------ ... ------+----+----+
//                     | VER | REP | RSV | ATYP |     address      |  port   |
//   datagram header:  +-----+-----+-----+------+------ ... ------+----+----+
//                     |    RSV    | FRAG| ATYP |     address      |  port   |
//                     +-----+-----+-----+------+------ ... ------+----+----+
//   offset               0     1     2     3      4 ...
//
//   ATYP 1, IPv4:  4..7 the address,                 8..9 the port    10 bytes
//   ATYP 3, name:  4 the length n, 5..4+n the name,  5+n..6+n the port  7 + n
//   ATYP 4, IPv6:  4..19 the address,                20..21 the port  22 bytes
//
// The port is most significant byte first. The head bytes (0 to 2) are the
// caller's to judge; the decoder only skips them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "IdGlobal.h"

namespace detail {

inline constexpr std::uint8_t Socks5AddrIPv4 = 1;
inline constexpr std::uint8_t Socks5AddrDomain = 3;
inline constexpr std::uint8_t Socks5AddrIPv6 = 4;
// Where ATYP sits in both frames.
inline constexpr std::size_t Socks5AddrTypeOffset = 3;

enum TSocks5DecodeStatus {
  sdsComplete,     // Address holds the result, Count the frame's length up to the port's end
  sdsNeedMore,     // Count more bytes are needed before anything more can be said
  sdsUnknownType,  // ATYP is none of 1, 3 and 4: the frame's length cannot be known
};

struct TSocks5Address {
  // 1, 3 or 4; 4 also for an unknown type read as IPv6.
  std::uint8_t AddressType = 0;
  // Dotted decimal, eight groups of four upper-case hexadecimal digits, or
  // the name's bytes as sent (never resolved here).
  std::string Host;
  std::uint16_t Port = 0;
};

struct TSocks5Decoded {
  TSocks5DecodeStatus Status = sdsNeedMore;
  std::size_t Count = 0;
  TSocks5Address Address;
};

// AFrame is the frame from its byte 0, as far as it has arrived; bytes past
// the port are left alone. With AUnknownAsIPv6 an unknown ATYP is read as
// type 4 instead of being refused.
TSocks5Decoded DecodeSocks5Address(const TIdBytes& AFrame, bool AUnknownAsIPv6 = false);

}  // namespace detail
