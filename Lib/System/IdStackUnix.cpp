#include "IdStackUnix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "IdResourceStrings.h"

// The numbers the header spells out must be the system's.
static_assert(Id_SOCK_STREAM == SOCK_STREAM && Id_SOCK_DGRAM == SOCK_DGRAM && Id_SOCK_RAW == SOCK_RAW);
static_assert(Id_IPPROTO_IP == IPPROTO_IP && Id_IPPROTO_ICMP == IPPROTO_ICMP &&
              Id_IPPROTO_TCP == IPPROTO_TCP && Id_IPPROTO_UDP == IPPROTO_UDP &&
              Id_IPPROTO_IPV6 == IPPROTO_IPV6);
static_assert(Id_SOL_SOCKET == SOL_SOCKET && Id_SO_REUSEADDR == SO_REUSEADDR && Id_SO_TYPE == SO_TYPE &&
              Id_SO_ERROR == SO_ERROR && Id_SO_BROADCAST == SO_BROADCAST && Id_SO_SNDBUF == SO_SNDBUF &&
              Id_SO_RCVBUF == SO_RCVBUF && Id_SO_KEEPALIVE == SO_KEEPALIVE && Id_SO_LINGER == SO_LINGER &&
              Id_TCP_NODELAY == TCP_NODELAY);
static_assert(Id_SD_Recv == SHUT_RD && Id_SD_Send == SHUT_WR && Id_SD_Both == SHUT_RDWR);
// IdIPFamily is indexed by the IP version, so the order of its entries matters as well as their
// values.
static_assert(IdIPFamily[Id_IPv4] == AF_INET && IdIPFamily[Id_IPv6] == AF_INET6);
static_assert(Id_WSAEINTR == EINTR && Id_WSAEBADF == EBADF && Id_WSAEWOULDBLOCK == EWOULDBLOCK &&
              Id_WSAEINVAL == EINVAL && Id_WSAEPIPE == EPIPE && Id_WSAENOTSOCK == ENOTSOCK &&
              Id_WSAEADDRINUSE == EADDRINUSE && Id_WSAECONNABORTED == ECONNABORTED &&
              Id_WSAECONNRESET == ECONNRESET && Id_WSAENOTCONN == ENOTCONN && Id_WSAESHUTDOWN == ESHUTDOWN &&
              Id_WSAETIMEDOUT == ETIMEDOUT && Id_WSAECONNREFUSED == ECONNREFUSED &&
              Id_WSAEINPROGRESS == EINPROGRESS);
// The socket lists accept descriptors 0 to 1023, and their scans run over that same range.
static_assert(FD_SETSIZE == 1024);

TIdStack* detail::CreateStackUnix() {
  // The caller receives the new object as a plain pointer and has to see to its deletion.
  return new TIdStackUnix();
}
TIdSocketList* detail::CreateSocketListUnix() {
  return new TIdSocketListUnix();
}

namespace {

// Null selects SystemHostLookup. The pointer is atomic because it can be replaced while other
// threads are resolving names.
std::atomic<TIdHostLookupProc> GHostLookupProc{nullptr};

void CheckIPVersion(TIdIPVersion AIPVersion) {
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
}

// Runs a transfer call again for as long as a signal ends it before it has
// moved anything: a signal must not change what the caller sees. A call that
// moved some bytes returns their count instead, which needs no retry.
template <class F>
int RetryInterrupted(F ACall) {
  int LResult;
  do {
    // The call may run several times, so a lambda whose system call overwrites its length
    // arguments must set them again on each run, as RecvFrom and ReceiveMsg do.
    LResult = ACall();
  } while (LResult < 0 && errno == EINTR);
  return LResult;
}

// A socket address large enough for both families (28 bytes for IPv6).
struct TIdSockAddr {
  // The storage starts zeroed, so its family reads as unspecified until someone fills it in.
  // FLength is the size of the address when it is passed in, but must be set to the full capacity
  // before a call that writes an address.
  sockaddr_storage FStorage;
  socklen_t FLength = 0;

  TIdSockAddr() { std::memset(&FStorage, 0, sizeof(FStorage)); }
  sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&FStorage); }
  sockaddr_in* In4() { return reinterpret_cast<sockaddr_in*>(&FStorage); }
  sockaddr_in6* In6() { return reinterpret_cast<sockaddr_in6*>(&FStorage); }
};

// Parses a numeric address text of the IP version; an empty text gives the
// zero address (any) when AEmptyIsAny is set.
bool ParseAddress(const std::string& AIP, TIdIPVersion AIPVersion, bool AEmptyIsAny, void* VAddr) {
  if (AIP.empty()) {
    if (!AEmptyIsAny) return false;
    // Only as many bytes are cleared as the version's address has: 4 for IPv4 and 16 for IPv6.
    // VAddr must have room for them.
    std::memset(VAddr, 0, AIPVersion == Id_IPv4 ? sizeof(in_addr) : sizeof(in6_addr));
    return true;
  }
  if (AIPVersion == Id_IPv4) {
    std::array<std::uint8_t, 4> LOctets;
    if (!detail::TryIPv4Octets(AIP, LOctets)) return false;
    // The octets are copied in their order in the array, with no byte swap, because in_addr is
    // kept in network order.
    std::memcpy(VAddr, LOctets.data(), 4);
    return true;
  }
  // An empty result marks a text that could not be made canonical. Otherwise inet_pton has the
  // last word and writes the 16 bytes.
  std::string LCanonical = TIdStack::MakeCanonicalIPv6Address(AIP);
  return !LCanonical.empty() && inet_pton(AF_INET6, LCanonical.c_str(), VAddr) == 1;
}

// Fills VAddr for the text, the port and the version. A text that is not a
// numeric address of that version would otherwise leave the zero address,
// which connect() takes as this machine: it is refused as EINVAL instead.
void MakeSockAddr(TIdStack* AStack, const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion,
                  bool AEmptyIsAny, TIdSockAddr& VAddr) {
  // An unsupported version raises here; without this check it would fall into the IPv6 branch
  // below.
  CheckIPVersion(AIPVersion);
  bool LParsed;
  if (AIPVersion == Id_IPv4) {
    VAddr.In4()->sin_family = AF_INET;
    // Ports travel in network order: 80 is stored as the bytes 0x00 0x50 on every machine.
    VAddr.In4()->sin_port = htons(APort);
    LParsed = ParseAddress(AIP, AIPVersion, AEmptyIsAny, &VAddr.In4()->sin_addr);
    VAddr.FLength = sizeof(sockaddr_in);
  } else {
    VAddr.In6()->sin6_family = AF_INET6;
    VAddr.In6()->sin6_port = htons(APort);
    LParsed = ParseAddress(AIP, AIPVersion, AEmptyIsAny, &VAddr.In6()->sin6_addr);
    VAddr.FLength = sizeof(sockaddr_in6);
  }
  if (!LParsed) AStack->RaiseSocketError(EINVAL);
}

std::string IPv4Text(const in_addr& AAddr) {
  // The address is in network order in memory, so reading it byte by byte gives the octets from
  // left to right whatever the machine's byte order.
  const auto* B = reinterpret_cast<const std::uint8_t*>(&AAddr);
  std::string LText;
  LText.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) LText += '.';
    LText += std::to_string(B[i]);
  }
  return LText;
}

std::string IPv6Text(const in6_addr& AAddr) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so inet_ntop cannot run out
  // of room here.
  char LText[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET6, &AAddr, LText, sizeof(LText));
  return LText;
}

// Address, port and version of an IPv4 or IPv6 socket address; false for
// any other family (the outputs are then untouched).
bool DecodeSockAddr(TIdSockAddr& AAddr, std::string& VIP, TIdPort& VPort, TIdIPVersion& VIPVersion) {
  switch (AAddr.FStorage.ss_family) {
    case AF_INET:
      VIP = IPv4Text(AAddr.In4()->sin_addr);
      VPort = ntohs(AAddr.In4()->sin_port);
      VIPVersion = Id_IPv4;
      return true;
    case AF_INET6:
      VIP = IPv6Text(AAddr.In6()->sin6_addr);
      VPort = ntohs(AAddr.In6()->sin6_port);
      VIPVersion = Id_IPv6;
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- resolving

void TIdStackUnix::SetHostLookupProc(TIdHostLookupProc AProc) {
  GHostLookupProc.store(AProc);
}

int TIdStackUnix::SystemHostLookup(const std::string& AHostName, TIdIPVersion AIPVersion,
                                   std::string& VAddress) {
  // An empty name has no address; asking for it would only send a query.
  if (AHostName.empty()) return 0;
  addrinfo LHints;
  // getaddrinfo requires the hint fields that are not used to be zero or null.
  std::memset(&LHints, 0, sizeof(LHints));
  LHints.ai_family = IdIPFamily[AIPVersion];
  // One entry per address rather than one per socket type.
  LHints.ai_socktype = SOCK_STREAM;
  addrinfo* LResult = nullptr;
  int LError = getaddrinfo(AHostName.c_str(), nullptr, &LHints, &LResult);
  if (LError != 0) {
    // Zero means the name has no address of this family, while -1 means the lookup itself failed,
    // as with a name server that cannot be reached. HostByName puts the number into its error
    // message.
    switch (LError) {
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
        return 0;
      default:
        return -1;
    }
  }
  int LCount = 0;
  // The first matching entry supplies the address; later ones are merely counted, up to 10.
  for (addrinfo* LEntry = LResult; LEntry && LCount < 10; LEntry = LEntry->ai_next) {
    if (LEntry->ai_family != LHints.ai_family) continue;
    if (LCount == 0) {
      if (LEntry->ai_family == AF_INET)
        VAddress = IPv4Text(reinterpret_cast<sockaddr_in*>(LEntry->ai_addr)->sin_addr);
      else
        VAddress = IPv6Text(reinterpret_cast<sockaddr_in6*>(LEntry->ai_addr)->sin6_addr);
    }
    ++LCount;
  }
  // The texts were copied out above, so the list can go. The error returns need no such call,
  // because a failed getaddrinfo hands over no list.
  freeaddrinfo(LResult);
  return LCount;
}

std::string TIdStackUnix::HostByName(const std::string& AHostName, TIdIPVersion AIPVersion) {
  CheckIPVersion(AIPVersion);
  CountHostByName();
  // Loaded once into a local, so that a replacement by another thread cannot come between the test
  // for null and the call.
  TIdHostLookupProc LProc = GHostLookupProc.load();
  if (!LProc) LProc = &SystemHostLookup;
  std::string LAddress;
  int LCount = LProc(AHostName, AIPVersion, LAddress);
  // Zero and negative counts both raise. LAddress is returned only when the lookup reported at
  // least one address.
  if (LCount < 1) throw EIdResolveError(FormatArgs(RSResolveError, AHostName, RSResolveErrorWord, LCount));
  return LAddress;
}

std::string TIdStackUnix::ReadHostName() {
  char LName[256] = {0};
  // The last byte is kept out of reach and stays zero, so the text is terminated even if the
  // system cuts a long name.
  CheckForSocketError(gethostname(LName, sizeof(LName) - 1));
  return LName;
}

std::string TIdStackUnix::HostByAddress(const std::string& AAddress, TIdIPVersion AIPVersion) {
  TIdSockAddr LAddr;
  // The port plays no part in a reverse lookup, so it is 0. An empty address is refused rather
  // than read as the any address.
  MakeSockAddr(this, AAddress, 0, AIPVersion, false, LAddr);
  char LHost[NI_MAXHOST] = {0};
  // NI_NAMEREQD makes an address without a name an error; without it the numeric text would come
  // back as if it were a host name.
  int LError = getnameinfo(LAddr.Addr(), LAddr.FLength, LHost, sizeof(LHost), nullptr, 0, NI_NAMEREQD);
  // getnameinfo reports its own set of codes rather than errno values, so the text has to come
  // from gai_strerror.
  if (LError != 0) throw EIdReverseResolveError(gai_strerror(LError));
  return LHost;
}

// ------------------------------------------------------------------ sockets

TIdStackSocketHandle TIdStackUnix::Accept(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                          TIdIPVersion& VIPVersion) {
  TIdSockAddr LAddr;
  TIdStackSocketHandle LResult;
  do {
    // accept() takes the capacity from this field and overwrites it with the address length, so it
    // is set again before each try.
    LAddr.FLength = sizeof(LAddr.FStorage);
    LResult = accept(ASocket, LAddr.Addr(), &LAddr.FLength);
  } while (LResult == Id_INVALID_SOCKET && errno == EINTR);
  if (LResult == Id_INVALID_SOCKET) {
    // A listening socket already closed (by another thread, say) reads as an
    // interruption of the accept, not as a programming error. A real
    // interruption was retried above, so this EINTR can only mean that; a
    // thread blocked in accept() is woken by a shutdown() of the listening
    // socket (EINVAL), not by its close.
    if (errno == EBADF) errno = EINTR;
    // A failed accept is reported by this value and errno, not by an exception, unlike the other
    // socket calls in this section that go through CheckForSocketError.
    return Id_INVALID_SOCKET;
  }
  if (!DecodeSockAddr(LAddr, VIP, VPort, VIPVersion)) {
    // The connection has already been accepted and the caller will never see its handle, so it
    // must be closed before raising.
    close(LResult);
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  }
  return LResult;
}

void TIdStackUnix::Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                        TIdIPVersion AIPVersion) {
  TIdSockAddr LAddr;
  // An empty address text binds to all local addresses. With port 0 the system picks a free port,
  // which GetSocketName can then report.
  MakeSockAddr(this, AIP, APort, AIPVersion, true, LAddr);
  CheckForSocketError(bind(ASocket, LAddr.Addr(), LAddr.FLength));
}

void TIdStackUnix::Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                           TIdIPVersion AIPVersion) {
  if (StartConnect(ASocket, AIP, APort, AIPVersion)) return;
  WaitForSocket(ASocket, POLLOUT, IdTimeoutInfinite);
  CheckConnectResult(ASocket);
}

bool TIdStackUnix::StartConnect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                                TIdIPVersion AIPVersion) {
  TIdSockAddr LAddr;
  MakeSockAddr(this, AIP, APort, AIPVersion, false, LAddr);
  if (connect(ASocket, LAddr.Addr(), LAddr.FLength) == 0) return true;
  // A signal ends a blocking call, not the connect: it goes on by itself as
  // a non-blocking one does, and calling connect() again would only say so
  // (EALREADY).
  if (errno != EINTR && errno != EINPROGRESS) RaiseLastSocketError();
  return false;
}

void TIdStackUnix::CheckConnectResult(TIdStackSocketHandle ASocket) {
  int LError = 0;
  socklen_t LLen = sizeof(LError);
  CheckForSocketError(getsockopt(ASocket, SOL_SOCKET, SO_ERROR, &LError, &LLen));
  if (LError != 0) RaiseSocketError(LError == EPIPE ? ECONNRESET : LError);
}

int WaitForSocket(TIdStackSocketHandle AFd, short AEvents, int AMSec) {
  const std::uint64_t LDeadline = AMSec < 0 ? 0 : Ticks64() + static_cast<std::uint64_t>(AMSec);
  int LWait = AMSec < 0 ? -1 : AMSec;
  for (;;) {
    pollfd LPoll{AFd, AEvents, 0};
    const int LResult = poll(&LPoll, 1, LWait);
    if (LResult > 0) return LPoll.revents;
    if (LResult == 0) return 0;
    if (errno != EINTR) GStack->RaiseLastSocketError();
    if (AMSec >= 0) LWait = TimeLeft(LDeadline);
  }
}

std::string TIdStackUnix::AddressText(const std::string& AIP, TIdIPVersion AIPVersion) {
  // Parsing and formatting again gives every spelling of an address one text: the IPv6 loopback
  // written out in full becomes "::1". A text that does not parse, or an unknown version, is
  // returned unchanged, so nothing is raised.
  if (AIPVersion == Id_IPv4) {
    in_addr LAddr;
    if (ParseAddress(AIP, Id_IPv4, false, &LAddr)) return IPv4Text(LAddr);
  } else if (AIPVersion == Id_IPv6) {
    in6_addr LAddr;
    if (ParseAddress(AIP, Id_IPv6, false, &LAddr)) return IPv6Text(LAddr);
  }
  return AIP;
}

int TIdStackUnix::IOControl(TIdStackSocketHandle ASocket, std::uint32_t ACmd, std::uint32_t& VArg) {
  // The request works on an int, so the unsigned argument goes through a local one and is copied
  // back, whether or not the call succeeded. The raw result is returned and the caller has to
  // check it.
  int LArg = static_cast<int>(VArg);
  int LResult = ioctl(ASocket, static_cast<unsigned long>(ACmd), &LArg);
  VArg = static_cast<std::uint32_t>(LArg);
  return LResult;
}

void TIdStackUnix::GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                               TIdIPVersion& VIPVersion) {
  TIdSockAddr LAddr;
  // The field tells the kernel how much room there is; left at its initial 0, no part of the
  // address would be stored.
  LAddr.FLength = sizeof(LAddr.FStorage);
  CheckForSocketError(getpeername(ASocket, LAddr.Addr(), &LAddr.FLength));
  if (!DecodeSockAddr(LAddr, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
}

void TIdStackUnix::GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                 TIdIPVersion& VIPVersion) {
  TIdSockAddr LAddr;
  LAddr.FLength = sizeof(LAddr.FStorage);
  CheckForSocketError(getsockname(ASocket, LAddr.Addr(), &LAddr.FLength));
  if (!DecodeSockAddr(LAddr, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
}

void TIdStackUnix::Listen(TIdStackSocketHandle ASocket, int ABackLog) {
  CheckForSocketError(listen(ASocket, ABackLog));
}

int TIdStackUnix::WSGetLastError() {
  int LError = errno;
  // Sends never raise SIGPIPE here; the broken pipe is a reset connection.
  return LError == EPIPE ? ECONNRESET : LError;
}

void TIdStackUnix::WSSetLastError(int AErr) {
  errno = AErr;
}

int TIdStackUnix::ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) {
  // Receives one message with its sender and, from the control data, the address and interface it
  // arrived on.
  TIdSockAddr LFrom;
  iovec LIov;
  LIov.iov_base = VBuffer.data();
  LIov.iov_len = VBuffer.size();
  // The CMSG macros read cmsghdr structures straight out of this buffer, so it needs their
  // alignment.
  alignas(cmsghdr) char LControl[256];
  msghdr LMsg;
  std::memset(&LMsg, 0, sizeof(LMsg));
  LMsg.msg_name = LFrom.Addr();
  LMsg.msg_namelen = sizeof(LFrom.FStorage);
  LMsg.msg_iov = &LIov;
  LMsg.msg_iovlen = 1;
  LMsg.msg_control = LControl;
  LMsg.msg_controllen = sizeof(LControl);
  int LResult = CheckForSocketError(RetryInterrupted([&] {
    // recvmsg replaces both lengths with what it used, so each try has to start from the full
    // capacities.
    LMsg.msg_namelen = sizeof(LFrom.FStorage);
    LMsg.msg_controllen = sizeof(LControl);
    return static_cast<int>(recvmsg(ASocket, &LMsg, MSG_NOSIGNAL));
  }));
  LFrom.FLength = LMsg.msg_namelen;
  // Clears what an earlier packet left, so that a field this message does not supply holds its
  // default. It comes after the check, so an error raised there leaves APkt alone.
  APkt = TIdPacketInfo();
  DecodeSockAddr(LFrom, APkt.SourceIP, APkt.SourcePort, APkt.SourceIPVersion);
  // The destination is reported only when IP_PKTINFO / IPV6_RECVPKTINFO is on.
  for (cmsghdr* LCmsg = CMSG_FIRSTHDR(&LMsg); LCmsg; LCmsg = CMSG_NXTHDR(&LMsg, LCmsg)) {
    if (LCmsg->cmsg_level == IPPROTO_IP && LCmsg->cmsg_type == IP_PKTINFO) {
      in_pktinfo LInfo;
      // The payload of a control message need not be aligned for the structure, so it is copied
      // rather than accessed through a cast pointer.
      std::memcpy(&LInfo, CMSG_DATA(LCmsg), sizeof(LInfo));
      // ipi_addr is the destination address in the packet's header, so for multicast it is the
      // group; ipi_spec_dst would be the local address.
      APkt.DestIP = IPv4Text(LInfo.ipi_addr);
      APkt.DestIF = LInfo.ipi_ifindex;
      APkt.DestIPVersion = Id_IPv4;
    } else if (LCmsg->cmsg_level == IPPROTO_IPV6 && LCmsg->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo LInfo;
      std::memcpy(&LInfo, CMSG_DATA(LCmsg), sizeof(LInfo));
      APkt.DestIP = IPv6Text(LInfo.ipi6_addr);
      APkt.DestIF = static_cast<int>(LInfo.ipi6_ifindex);
      APkt.DestIPVersion = Id_IPv6;
    }
  }
  return LResult;
}

void TIdStackUnix::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                      int AInterval) {
  // Switching keep-alive off leaves the two timing options as they are; they are written only when
  // it is switched on.
  SetSocketOption(ASocket, SOL_SOCKET, SO_KEEPALIVE, AEnabled ? 1 : 0);
  if (AEnabled) {
    // The system counts these options in whole seconds, and the division drops the remainder: 7500
    // ms becomes 7.
    SetSocketOption(ASocket, IPPROTO_TCP, TCP_KEEPIDLE, ATimeMS / 1000);
    SetSocketOption(ASocket, IPPROTO_TCP, TCP_KEEPINTVL, AInterval / 1000);
  }
}

void TIdStackUnix::SetMulticastTTL(TIdStackSocketHandle AHandle, std::uint8_t AValue,
                                   TIdIPVersion AIPVersion) {
  CheckIPVersion(AIPVersion);
  // Each IP version has its own option at its own protocol level; IPv6 calls the same limit hops.
  if (AIPVersion == Id_IPv4)
    SetSocketOption(AHandle, IPPROTO_IP, IP_MULTICAST_TTL, AValue);
  else
    SetSocketOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, AValue);
}

void TIdStackUnix::SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) {
  CheckIPVersion(AIPVersion);
  // Decides whether multicast datagrams sent from this machine are also delivered back to it.
  if (AIPVersion == Id_IPv4)
    SetSocketOption(AHandle, IPPROTO_IP, IP_MULTICAST_LOOP, AValue ? 1 : 0);
  else
    SetSocketOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, AValue ? 1 : 0);
}

namespace {
void ChangeMembership(TIdStack* AStack, TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                      const std::string& ALocalIP, TIdIPVersion AIPVersion, bool AJoin) {
  // Joining and leaving share this code, so both build the same request from the same arguments,
  // and the system can match a drop to its earlier add.
  CheckIPVersion(AIPVersion);
  if (AIPVersion == Id_IPv4) {
    ip_mreq LRequest;
    std::memset(&LRequest, 0, sizeof(LRequest));
    // The group must be a valid address, but an empty local address is allowed: it gives the zero
    // interface address and leaves the choice of interface to the system.
    if (!ParseAddress(AGroupIP, Id_IPv4, false, &LRequest.imr_multiaddr) ||
        !ParseAddress(ALocalIP, Id_IPv4, true, &LRequest.imr_interface))
      AStack->RaiseSocketError(EINVAL);
    AStack->CheckForSocketError(setsockopt(
        AHandle, IPPROTO_IP, AJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &LRequest, sizeof(LRequest)));
  } else {
    ipv6_mreq LRequest;
    std::memset(&LRequest, 0, sizeof(LRequest));
    // ALocalIP is not used for IPv6, where an interface is named by index. The zeroed index lets
    // the system choose.
    if (!ParseAddress(AGroupIP, Id_IPv6, false, &LRequest.ipv6mr_multiaddr)) AStack->RaiseSocketError(EINVAL);
    AStack->CheckForSocketError(setsockopt(AHandle, IPPROTO_IPV6, AJoin ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                                           &LRequest, sizeof(LRequest)));
  }
}
}  // namespace

void TIdStackUnix::DropMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                           const std::string& ALocalIP, TIdIPVersion AIPVersion) {
  ChangeMembership(this, AHandle, AGroupIP, ALocalIP, AIPVersion, false);
}

void TIdStackUnix::AddMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                          const std::string& ALocalIP, TIdIPVersion AIPVersion) {
  ChangeMembership(this, AHandle, AGroupIP, ALocalIP, AIPVersion, true);
}

void TIdStackUnix::WriteChecksum(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, int AOffset,
                                 const std::string& /*AIP*/, TIdPort /*APort*/, TIdIPVersion AIPVersion) {
  CheckIPVersion(AIPVersion);
  // Both checksum bytes must lie in the buffer: with 20 bytes the last valid offset is 18. The
  // sign is tested first because -1 converted to size_t and increased by 2 wraps round to 1, which
  // would pass the size test.
  if (AOffset < 0 || static_cast<size_t>(AOffset) + 2 > VBuffer.size()) RaiseSocketError(EINVAL);
  if (AIPVersion == Id_IPv6) {
    // The kernel fills IPv6 checksums, which cover a pseudo-header it knows.
    SetSocketOption(ASocket, IPPROTO_IPV6, IPV6_CHECKSUM, AOffset);
    return;
  }
  // The sum runs over the whole buffer, including its own field, so old contents there must be
  // zeroed before it is calculated.
  VBuffer[static_cast<size_t>(AOffset)] = 0;
  VBuffer[static_cast<size_t>(AOffset) + 1] = 0;
  std::uint16_t LSum = CalcCheckSum(VBuffer);
  // The high byte goes first whatever the machine's byte order: 0x1234 is stored as 0x12, 0x34.
  VBuffer[static_cast<size_t>(AOffset)] = static_cast<std::uint8_t>(LSum >> 8);
  VBuffer[static_cast<size_t>(AOffset) + 1] = static_cast<std::uint8_t>(LSum & 0xFF);
}

void TIdStackUnix::GetLocalAddressList(TStrings* AAddresses) {
  if (!AAddresses) return;
  ifaddrs* LList = nullptr;
  CheckForSocketError(getifaddrs(&LList));
  // The list has an entry for each address, so one interface can appear several times. No
  // interface flags are tested, so loopback addresses are listed as well.
  for (ifaddrs* LEntry = LList; LEntry; LEntry = LEntry->ifa_next) {
    // An interface without an address has a null pointer here, which must be skipped before the
    // family is read.
    if (!LEntry->ifa_addr) continue;
    if (LEntry->ifa_addr->sa_family == AF_INET) {
      int LIndex = AAddresses->Add(IPv4Text(reinterpret_cast<sockaddr_in*>(LEntry->ifa_addr)->sin_addr));
      // The number stored beside each text is its IP version, so that a reader of the list need
      // not parse the address.
      AAddresses->PutNumber(LIndex, Id_IPv4);
    } else if (LEntry->ifa_addr->sa_family == AF_INET6) {
      int LIndex = AAddresses->Add(IPv6Text(reinterpret_cast<sockaddr_in6*>(LEntry->ifa_addr)->sin6_addr));
      AAddresses->PutNumber(LIndex, Id_IPv6);
    }
  }
  freeifaddrs(LList);
}

// ------------------------------------------------------------ raw-call layer

int TIdStackUnix::WSCloseSocket(TIdStackSocketHandle ASocket) {
  // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
  // one that another thread has just been given.
  return close(ASocket);
}

int TIdStackUnix::WSRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) {
  return RetryInterrupted(
      [&] { return static_cast<int>(recv(ASocket, ABuffer, static_cast<size_t>(ABufferLength), AFlags)); });
}

int TIdStackUnix::WSSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) {
  return RetryInterrupted(
      [&] { return static_cast<int>(send(ASocket, ABuffer, static_cast<size_t>(ABufferLength), AFlags)); });
}

int TIdStackUnix::WSShutdown(TIdStackSocketHandle ASocket, int AHow) {
  return shutdown(ASocket, AHow);
}

int TIdStackUnix::WSGetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, void* AOptVal,
                                    int& VOptLen) {
  // The length is an int in the interface and a socklen_t in the system call, so it goes through a
  // local in both directions. On return it holds the size the system wrote.
  socklen_t LLen = static_cast<socklen_t>(VOptLen);
  int LResult = getsockopt(ASocket, ALevel, AOptName, AOptVal, &LLen);
  VOptLen = static_cast<int>(LLen);
  return LResult;
}

int TIdStackUnix::WSSetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName,
                                    const void* AOptVal, int AOptLen) {
  return setsockopt(ASocket, ALevel, AOptName, AOptVal, static_cast<socklen_t>(AOptLen));
}

bool TIdStackUnix::CheckIPVersionSupport(TIdIPVersion AIPVersion) {
  // An unknown version is simply unsupported, so this answers false instead of raising. It also
  // keeps the value from indexing IdIPFamily.
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) return false;
  int LSocket = socket(IdIPFamily[AIPVersion], SOCK_STREAM, 0);
  if (LSocket < 0) return false;
  close(LSocket);
  return true;
}

TIdPort TIdStackUnix::WSGetServByName(const std::string& AServiceName) {
  // A numeric text is taken as the port itself, so "8080" needs no lookup. Text that is no number
  // gives -1 and, like a number above 65535, goes on to be looked up as a name.
  int LPort = IdStrToInt(AServiceName, -1);
  if (LPort >= 0 && LPort <= 65535) return static_cast<TIdPort>(LPort);
  servent LEntry;
  servent* LResult = nullptr;
  // The reentrant lookup places its strings in this buffer instead of static storage, so threads
  // do not disturb each other. Whatever is kept has to be copied before the method returns.
  char LBuffer[1024];
  if (getservbyname_r(AServiceName.c_str(), "tcp", &LEntry, LBuffer, sizeof(LBuffer), &LResult) != 0 ||
      !LResult)
    return 0;
  // s_port is an int holding a 16-bit port in network order, so it is narrowed before the swap.
  return ntohs(static_cast<std::uint16_t>(LResult->s_port));
}

std::string TIdStackUnix::WSGetServByPort(TIdPort APortNumber) {
  servent LEntry;
  servent* LResult = nullptr;
  char LBuffer[1024];
  if (getservbyport_r(htons(APortNumber), "tcp", &LEntry, LBuffer, sizeof(LBuffer), &LResult) != 0 ||
      !LResult)
    return std::string();
  // The conversion to std::string copies the name out of LBuffer before that goes out of scope.
  return LResult->s_name;
}

void TIdStackUnix::AddServByPortToList(TIdPort APortNumber, TStrings* AAddresses) {
  if (!AAddresses) return;
  servent LEntry;
  servent* LResult = nullptr;
  char LBuffer[1024];
  if (getservbyport_r(htons(APortNumber), "tcp", &LEntry, LBuffer, sizeof(LBuffer), &LResult) != 0 ||
      !LResult)
    return;
  AAddresses->Add(LResult->s_name);
  // The alias array ends with a null pointer. The official name was added first, so aliases follow
  // it.
  for (char** LAlias = LResult->s_aliases; LAlias && *LAlias; ++LAlias) AAddresses->Add(*LAlias);
}

int TIdStackUnix::RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags,
                           std::string& VIP, TIdPort& VPort, TIdIPVersion& VIPVersion) {
  TIdSockAddr LAddr;
  int LResult = RetryInterrupted([&] {
    // recvfrom overwrites the length, so each try starts from the full capacity.
    LAddr.FLength = sizeof(LAddr.FStorage);
    return static_cast<int>(
        recvfrom(ASocket, ABuffer, static_cast<size_t>(ALength), AFlags, LAddr.Addr(), &LAddr.FLength));
  });
  // On failure the sender outputs stay untouched. They also do on success if no IP address was
  // stored, which is usual for a connected stream socket.
  if (LResult >= 0) DecodeSockAddr(LAddr, VIP, VPort, VIPVersion);
  return LResult;
}

int TIdStackUnix::WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                           const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) {
  TIdSockAddr LAddr;
  // Built once, outside the retry, because sendto only reads the address.
  MakeSockAddr(this, AIP, APort, AIPVersion, false, LAddr);
  return RetryInterrupted([&] {
    return static_cast<int>(
        sendto(ASocket, ABuffer, static_cast<size_t>(ABufferLength), AFlags, LAddr.Addr(), LAddr.FLength));
  });
}

TIdStackSocketHandle TIdStackUnix::WSSocket(int AFamily, int AStruct, int AProtocol, bool AOverlapped) {
  TIdStackSocketHandle LResult = socket(AFamily, AStruct, AProtocol);
  // A fresh socket is blocking already, so only the non-blocking mode costs
  // a call; a failure of it changes nothing.
  if (LResult != Id_INVALID_SOCKET && AOverlapped) {
    int LNonBlocking = 1;
    ioctl(LResult, FIONBIO, &LNonBlocking);
  }
  return LResult;
}

void TIdStackUnix::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
  // FIONBIO takes the opposite sense: 1 switches to non-blocking and 0 back to blocking.
  int LNonBlocking = ABlocking ? 0 : 1;
  CheckForSocketError(ioctl(ASocket, FIONBIO, &LNonBlocking));
}

bool TIdStackUnix::WouldBlock(int AResult) {
  // AResult is an error code, as from WSGetLastError, and not the -1 a failed call returns.
  // EINPROGRESS covers a connect that has started but not finished.
  return AResult == EAGAIN || AResult == EINPROGRESS;
}

// ------------------------------------------------------------- socket lists

TIdSocketListUnix::TIdSocketListUnix() {
  FD_ZERO(&FFDSet);
}

TIdStackSocketHandle TIdSocketListUnix::GetItem(int AIndex) {
  std::lock_guard<std::mutex> LGuard(FLock);
  if (AIndex < 0 || AIndex >= FCount) return Id_INVALID_SOCKET;
  // Items are numbered by ascending descriptor, not in the order they were added: after adding 7,
  // 3 and 5, index 0 gives 3 and index 2 gives 7. Adding or removing a socket can therefore shift
  // the index of others. Each call scans the set from the start.
  int LSeen = 0;
  for (int LFd = 0; LFd < FD_SETSIZE; ++LFd) {
    if (FD_ISSET(LFd, &FFDSet)) {
      if (LSeen == AIndex) return LFd;
      ++LSeen;
    }
  }
  return Id_INVALID_SOCKET;
}

void TIdSocketListUnix::Add(TIdStackSocketHandle AHandle) {
  std::lock_guard<std::mutex> LGuard(FLock);
  // select() cannot watch descriptors beyond its fixed set.
  if (AHandle < 0 || AHandle >= FD_SETSIZE) throw EIdStackSetSizeExceeded(RSSetSizeExceeded);
  // A socket that is already present is not counted again, which keeps FCount equal to the number
  // of descriptors in the set.
  if (FD_ISSET(AHandle, &FFDSet)) return;
  FD_SET(AHandle, &FFDSet);
  ++FCount;
}

TIdSocketList* TIdSocketListUnix::Clone() {
  // No other thread knows the new list yet, so only the source needs its lock. The set and the
  // count are copied under the same lock and therefore match. The caller receives a plain pointer
  // to delete.
  auto* LClone = new TIdSocketListUnix();
  std::lock_guard<std::mutex> LGuard(FLock);
  LClone->FFDSet = FFDSet;
  LClone->FCount = FCount;
  return LClone;
}

int TIdSocketListUnix::Count() {
  std::lock_guard<std::mutex> LGuard(FLock);
  return FCount;
}

void TIdSocketListUnix::Remove(TIdStackSocketHandle AHandle) {
  std::lock_guard<std::mutex> LGuard(FLock);
  // The range is tested before FD_ISSET, which would otherwise reach outside the set. Removing a
  // socket that is not there does nothing and leaves the count alone.
  if (AHandle < 0 || AHandle >= FD_SETSIZE || !FD_ISSET(AHandle, &FFDSet)) return;
  FD_CLR(AHandle, &FFDSet);
  --FCount;
}

void TIdSocketListUnix::Clear() {
  std::lock_guard<std::mutex> LGuard(FLock);
  FD_ZERO(&FFDSet);
  FCount = 0;
}

bool TIdSocketListUnix::ContainsSocket(TIdStackSocketHandle AHandle) {
  std::lock_guard<std::mutex> LGuard(FLock);
  // The order of the tests matters: an invalid handle such as -1 must be turned away before it is
  // used as a bit position.
  return AHandle >= 0 && AHandle < FD_SETSIZE && FD_ISSET(AHandle, &FFDSet);
}

fd_set TIdSocketListUnix::GetFDSet() {
  std::lock_guard<std::mutex> LGuard(FLock);
  return FFDSet;
}

void TIdSocketListUnix::SetFDSet(const fd_set& ASet) {
  std::lock_guard<std::mutex> LGuard(FLock);
  FFDSet = ASet;
  // An fd_set carries no count of its own, so it is taken afresh from the descriptors now in the
  // set, under the same lock as the copy.
  FCount = 0;
  for (int LFd = 0; LFd < FD_SETSIZE; ++LFd)
    if (FD_ISSET(LFd, &FFDSet)) ++FCount;
}

namespace {

// select() over copies of the sets; ATimeout in ms, negative for no limit.
// (-1, the "default" time-out, has no meaning of its own at this level: a
// negative microsecond count would only make select() fail.)
//
// A signal that ends the wait early starts it again, with the sets as given
// and the time that is left by the monotonic clock, so that it neither cuts
// a limited wait short nor ends one without a limit.
int SelectSets(fd_set* ARead, fd_set* AWrite, fd_set* AExcept, int ATimeout) {
  using TClock = std::chrono::steady_clock;
  // The deadline is fixed once, so repeated signals cannot stretch the wait. A negative time-out
  // counts as 0 here to keep the sum sensible, but the deadline is then never used.
  const TClock::time_point LDeadline = TClock::now() + std::chrono::milliseconds(std::max(ATimeout, 0));
  // select() overwrites the sets it is given, so the originals are kept for another try.
  fd_set LRead, LWrite, LExcept;
  if (ARead) LRead = *ARead;
  if (AWrite) LWrite = *AWrite;
  if (AExcept) LExcept = *AExcept;
  for (;;) {
    timeval LTime;
    timeval* LTimePtr = nullptr;
    if (ATimeout >= 0) {
      // If the deadline passed while a signal was handled, the rest is held at zero and select()
      // checks once more without waiting.
      const auto LLeft = std::max(TClock::duration::zero(), LDeadline - TClock::now());
      // Rounded up, so that a remaining fraction of a microsecond does not end the wait too soon.
      // A rest of 1500 ms gives 1500000 microseconds, split below into 1 second and 500000
      // microseconds.
      const auto LMicros = std::chrono::ceil<std::chrono::microseconds>(LLeft).count();
      LTime.tv_sec = static_cast<time_t>(LMicros / 1000000);
      LTime.tv_usec = static_cast<suseconds_t>(LMicros % 1000000);
      LTimePtr = &LTime;
    }
    int LResult = select(FD_SETSIZE, ARead, AWrite, AExcept, LTimePtr);
    // Zero means the time ran out and a positive value counts the ready descriptors; any error but
    // an interruption is passed on with errno intact.
    if (LResult >= 0 || errno != EINTR) return LResult;
    if (ARead) *ARead = LRead;
    if (AWrite) *AWrite = LWrite;
    if (AExcept) *AExcept = LExcept;
  }
}

// The list's set, for any list class.
fd_set ListSet(TIdSocketList* AList) {
  // The Unix list hands over its whole set under one lock. Any other class is read item by item,
  // without one lock over the loop.
  if (auto* LUnix = dynamic_cast<TIdSocketListUnix*>(AList)) return LUnix->GetFDSet();
  fd_set LSet;
  FD_ZERO(&LSet);
  for (int i = 0, n = AList->Count(); i < n; ++i) {
    TIdStackSocketHandle LFd = AList->GetItem(i);
    // Descriptors outside the set's range are left out, as is the invalid handle GetItem can
    // return.
    if (LFd >= 0 && LFd < FD_SETSIZE) FD_SET(LFd, &LSet);
  }
  return LSet;
}

bool SetIsEmpty(const fd_set& ASet) {
  for (int LFd = 0; LFd < FD_SETSIZE; ++LFd)
    if (FD_ISSET(LFd, &ASet)) return false;
  return true;
}

void SetListSet(TIdSocketList* AList, const fd_set& ASet) {
  // The Unix list is replaced in one locked step, while another class is emptied and refilled, and
  // may be seen half filled by other threads.
  if (auto* LUnix = dynamic_cast<TIdSocketListUnix*>(AList)) {
    LUnix->SetFDSet(ASet);
    return;
  }
  AList->Clear();
  for (int LFd = 0; LFd < FD_SETSIZE; ++LFd)
    if (FD_ISSET(LFd, &ASet)) AList->Add(LFd);
}

}  // namespace

bool TIdSocketListUnix::CopyForWait(fd_set& VSet, int& VCount, int ATimeout) {
  std::lock_guard<std::mutex> LGuard(FLock);
  VSet = FFDSet;
  VCount = FCount;
  // Nothing in the set can ever become ready, so a wait without limit would
  // never end; a socket closed by another thread leaves its list so.
  return FCount > 0 || ATimeout >= 0;
}

bool TIdSocketListUnix::SelectRead(int ATimeout) {
  fd_set LSet;
  int LCount = 0;
  if (!CopyForWait(LSet, LCount, ATimeout)) return false;
  // A socket handle's own list holds its one socket: that is a wait on one
  // descriptor, which needs no set. A descriptor that is no longer open is
  // not readable, as select() reports it.
  if (LCount == 1) {
    for (int LFd = 0; LFd < FD_SETSIZE; ++LFd) {
      if (!FD_ISSET(LFd, &LSet)) continue;
      const int LEvents = WaitForSocket(LFd, POLLIN, ATimeout);
      return LEvents != 0 && (LEvents & POLLNVAL) == 0;
    }
  }
  return SelectSets(&LSet, nullptr, nullptr, ATimeout) > 0;
}

bool TIdSocketListUnix::SelectReadList(TIdSocketList*& VSocketList, int ATimeout) {
  fd_set LSet;
  int LCount = 0;
  if (!CopyForWait(LSet, LCount, ATimeout)) return false;
  if (SelectSets(&LSet, nullptr, nullptr, ATimeout) <= 0) return false;
  if (!VSocketList) VSocketList = TIdSocketList::CreateSocketList();
  SetListSet(VSocketList, LSet);
  return true;
}

bool TIdSocketList::Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                           int ATimeout) {
  fd_set LRead, LWrite, LExcept;
  // A null list is left out of the wait, and its local set stays unset; each later use tests the
  // list pointer first.
  if (AReadList) LRead = ListSet(AReadList);
  if (AWriteList) LWrite = ListSet(AWriteList);
  if (AExceptList) LExcept = ListSet(AExceptList);
  // As in SelectRead: without any socket a wait without limit never ends.
  if (ATimeout < 0 && (!AReadList || SetIsEmpty(LRead)) && (!AWriteList || SetIsEmpty(LWrite)) &&
      (!AExceptList || SetIsEmpty(LExcept)))
    return false;
  if (SelectSets(AReadList ? &LRead : nullptr, AWriteList ? &LWrite : nullptr,
                 AExceptList ? &LExcept : nullptr, ATimeout) <= 0)
    return false;
  // Each list given is cut down to its ready sockets, so one with none ready ends up empty when
  // another list had some. After a false result the lists are unchanged, so a caller that waits
  // repeatedly must refill them only after true.
  if (AReadList) SetListSet(AReadList, LRead);
  if (AWriteList) SetListSet(AWriteList, LWrite);
  if (AExceptList) SetListSet(AExceptList, LExcept);
  return true;
}
