// The process-wide socket stack: the one object through which every socket
// handle and I/O handler reaches the system's socket calls. It lives while
// at least one networking component or byte buffer exists (IncUsage /
// DecUsage), knows whether a host text is a numeric address (so that no
// name lookup happens for one), turns system error numbers into exceptions
// with readable messages, and provides the descriptor sets that select()
// waits on.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Classes.h"
#include "IdException.h"
#include "IdGlobal.h"
#include "SysUtils.h"

// ---- Address families, handles and system constants

enum TIdIPVersion { Id_IPv4 = 0, Id_IPv6 = 1 };

// The system's address family per IP version (AF_INET, AF_INET6).
inline constexpr int IdIPFamily[2] = {2, 10};

// Eight 16-bit groups in host byte order, group 0 first (the leftmost group
// of the text form).
using TIdIPv6Address = std::array<std::uint16_t, 8>;

using TIdPort = std::uint16_t;

// A socket is the system's file descriptor; -1 means none.
using TIdStackSocketHandle = std::int32_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
inline constexpr int Id_SOCKET_ERROR = -1;

// Socket types, levels and options as the system numbers them, so that
// callers need not include the system headers (checked against them in the
// stack's implementation).
inline constexpr int Id_SOCK_STREAM = 1;
inline constexpr int Id_SOCK_DGRAM = 2;
inline constexpr int Id_SOCK_RAW = 3;
inline constexpr int Id_IPPROTO_IP = 0;
inline constexpr int Id_IPPROTO_ICMP = 1;
inline constexpr int Id_IPPROTO_TCP = 6;
inline constexpr int Id_IPPROTO_UDP = 17;
inline constexpr int Id_IPPROTO_IPV6 = 41;
inline constexpr int Id_SOL_SOCKET = 1;
inline constexpr int Id_SO_REUSEADDR = 2;
inline constexpr int Id_SO_TYPE = 3;
inline constexpr int Id_SO_ERROR = 4;
inline constexpr int Id_SO_BROADCAST = 6;
inline constexpr int Id_SO_SNDBUF = 7;
inline constexpr int Id_SO_RCVBUF = 8;
inline constexpr int Id_SO_KEEPALIVE = 9;
inline constexpr int Id_SO_LINGER = 13;
inline constexpr int Id_TCP_NODELAY = 1;
inline constexpr int Id_SD_Recv = 0;
inline constexpr int Id_SD_Send = 1;
inline constexpr int Id_SD_Both = 2;

// System error numbers that callers test for.
inline constexpr int Id_WSAEINTR = 4;
inline constexpr int Id_WSAEBADF = 9;
inline constexpr int Id_WSAEWOULDBLOCK = 11;
inline constexpr int Id_WSAEINVAL = 22;
inline constexpr int Id_WSAEPIPE = 32;
inline constexpr int Id_WSAENOTSOCK = 88;
inline constexpr int Id_WSAEADDRINUSE = 98;
inline constexpr int Id_WSAECONNABORTED = 103;
inline constexpr int Id_WSAECONNRESET = 104;
inline constexpr int Id_WSAENOTCONN = 107;
inline constexpr int Id_WSAESHUTDOWN = 108;
inline constexpr int Id_WSAETIMEDOUT = 110;
inline constexpr int Id_WSAECONNREFUSED = 111;
inline constexpr int Id_WSAEINPROGRESS = 115;

// ---- Exceptions

// A failing socket call: the system error number and its translated text.
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(std::string AMessage) : EIdException(std::move(AMessage)) {}
  EIdSocketError(int AError, std::string AMessage) : EIdException(std::move(AMessage)), FLastError(AError) {}

  int GetLastError() const { return FLastError; }

 private:
  int FLastError = 0;
};

class EIdNotASocket : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
};
class EIdResolveError : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
};
class EIdReverseResolveError : public EIdSocketError {
 public:
  using EIdSocketError::EIdSocketError;
};
class EIdMaliciousPtrRecord : public EIdReverseResolveError {
 public:
  using EIdReverseResolveError::EIdReverseResolveError;
};

class EIdStackError : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdIPVersionUnsupported : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
};
class EIdStackSetSizeExceeded : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
};
class EIdStackInitializationFailed : public EIdStackError {
 public:
  using EIdStackError::EIdStackError;
};

// ---- The stack

class TIdStack;
class TIdSocketList;

// What a datagram received with ReceiveMsg carried besides its bytes.
struct TIdPacketInfo {
  std::string SourceIP;
  TIdPort SourcePort = 0;
  TIdIPVersion SourceIPVersion = Id_IPv4;
  std::string DestIP;  // empty when the system did not report it
  int DestIF = 0;      // interface index, 0 when unknown
  TIdIPVersion DestIPVersion = Id_IPv4;
};

// The class to instantiate for GStack: a factory, our stand-in for a class
// reference.
using TIdStackClass = TIdStack* (*)();

class TIdStack : public TObject {
 public:
  ~TIdStack() override;

  // ---- Life cycle (process-wide)
  // Registers a user; the first one creates GStack from GStackClass.
  static void IncUsage();
  // Deregisters a user; the last one destroys GStack. A count of 0 stays 0.
  static void DecUsage();
  static void SetStackClass(TIdStackClass AStackClass);

  // ---- Address forms
  // A dotted IPv4 text of exactly four numbers 0..255, each in the integer
  // text syntax (so "$7F" and "0x7f" count) with blanks around it allowed.
  static bool IsIP(const std::string& AIP);
  // The canonical IPv6 text (eight upper-case groups without leading zeros,
  // an embedded IPv4 tail as two groups), or empty when AAddr is not one.
  static std::string MakeCanonicalIPv6Address(const std::string& AAddr);

  // "localhost" and numeric texts without any lookup, other names through
  // HostByName.
  std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion = Id_IPv4);

  // How many times HostByName has run in this process. Tests use it to
  // prove that a name was, or was not, looked up by the stack (a name sent
  // to a proxy must not be).
  static std::uint64_t HostByNameCount();

  // ---- Virtual operations, in slot order
  // Looks the name up (hosts file, then the configured name servers) and
  // returns the first address of that family; EIdResolveError when none.
  virtual std::string HostByName(const std::string& AHostName, TIdIPVersion AIPVersion = Id_IPv4) = 0;
  virtual std::string ReadHostName() = 0;
  // -1 on failure, without raising (EBADF is reported as EINTR). An accept
  // that a signal interrupts is made again.
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                                      TIdIPVersion& VIPVersion) = 0;
  // AIP must be numeric; an empty AIP binds to any local address.
  virtual void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                    TIdIPVersion AIPVersion = Id_IPv4) = 0;
  // AIP must be numeric: no name resolution happens here. A signal does not
  // end it: the interrupted connect is waited for to its own outcome.
  virtual void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                       TIdIPVersion AIPVersion = Id_IPv4) = 0;
  // The two halves of a connect whose wait is the caller's, on a socket in
  // non-blocking mode: StartConnect is true when the connection was made at
  // once and false when it goes on by itself; once the socket is writable,
  // CheckConnectResult raises what it ended with, if anything. Other
  // failures raise as Connect's do.
  virtual bool StartConnect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                            TIdIPVersion AIPVersion = Id_IPv4) = 0;
  virtual void CheckConnectResult(TIdStackSocketHandle ASocket) = 0;
  // Shutdown of both directions, then close; neither result raises.
  virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
  // The two halves of Disconnect, for a close that must wake a call blocked
  // on the socket in another thread before the descriptor can go.
  virtual void ShutdownBoth(TIdStackSocketHandle ASocket) = 0;
  virtual void CloseDescriptor(TIdStackSocketHandle ASocket) = 0;
  // ioctl() with an integer argument; returns the call's result.
  virtual int IOControl(TIdStackSocketHandle ASocket, std::uint32_t ACmd, std::uint32_t& VArg) = 0;
  virtual void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                           TIdIPVersion& VIPVersion) = 0;
  virtual void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                             TIdIPVersion& VIPVersion) = 0;
  virtual std::string HostByAddress(const std::string& AAddress, TIdIPVersion AIPVersion = Id_IPv4) = 0;
  virtual std::uint16_t HostToNetwork(std::uint16_t AValue) = 0;
  virtual std::uint32_t HostToNetwork(std::uint32_t AValue) = 0;
  virtual std::uint64_t HostToNetwork(std::uint64_t AValue) = 0;
  virtual TIdIPv6Address HostToNetwork(const TIdIPv6Address& AValue) = 0;
  virtual void Listen(TIdStackSocketHandle ASocket, int ABackLog) = 0;
  // The calling thread's last system error, EPIPE reported as ECONNRESET.
  virtual int WSGetLastError() = 0;
  virtual void WSSetLastError(int AErr) = 0;
  // "Socket Error # <n>\r\n<text>"; the text is empty for unknown numbers.
  virtual std::string WSTranslateSocketErrorMsg(int AErr);
  // EIdNotASocket for ENOTSOCK, EIdSocketError for any other number.
  [[noreturn]] virtual void RaiseSocketError(int AErr);
  virtual TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol,
                                               TIdIPVersion AIPVersion = Id_IPv4,
                                               bool AOverlapped = false) = 0;
  virtual std::uint16_t NetworkToHost(std::uint16_t AValue) = 0;
  virtual std::uint32_t NetworkToHost(std::uint32_t AValue) = 0;
  virtual std::uint64_t NetworkToHost(std::uint64_t AValue) = 0;
  virtual TIdIPv6Address NetworkToHost(const TIdIPv6Address& AValue) = 0;
  virtual void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int& VOptVal) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) = 0;
  // Up to VBuffer.size() bytes into its start; 0 when the peer closed in
  // order. A failure raises.
  virtual int Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
  // max(0, length - AOffset) bytes from AOffset, cut to ASize when 0 <=
  // ASize < that; returns what the system accepted. A failure raises.
  virtual int Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset = 0,
                   int ASize = -1) = 0;
  // One datagram into VBuffer; the sender's address for IPv4 and IPv6.
  virtual int ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, std::string& VIP, TIdPort& VPort,
                          TIdIPVersion& VIPVersion) = 0;
  virtual int SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize,
                     const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion = Id_IPv4) = 0;
  virtual int ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) = 0;
  virtual bool SupportsIPv4() = 0;
  virtual bool SupportsIPv6() = 0;
  // ATimeMS and AInterval in milliseconds; the system takes whole seconds.
  virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS,
                                  int AInterval) = 0;
  virtual void SetMulticastTTL(TIdStackSocketHandle AHandle, std::uint8_t AValue,
                               TIdIPVersion AIPVersion) = 0;
  virtual void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) = 0;
  virtual void DropMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                       const std::string& ALocalIP, TIdIPVersion AIPVersion) = 0;
  virtual void AddMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                                      const std::string& ALocalIP, TIdIPVersion AIPVersion) = 0;
  // The Internet checksum (RFC 1071) of the bytes.
  virtual std::uint16_t CalcCheckSum(const TIdBytes& AData);
  // Stores the checksum of VBuffer (with its checksum field taken as zero)
  // at AOffset in network order; for IPv6 the system computes it instead.
  virtual void WriteChecksum(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, int AOffset,
                             const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) = 0;
  // Adds every address of the machine's interfaces, each with its IP
  // version as the entry's number.
  virtual void GetLocalAddressList(TStrings* AAddresses) = 0;
  // The text GetPeerName or GetSocketName gives for the numeric address AIP
  // of that version (dotted decimal, or the system's IPv6 form); AIP itself
  // when it is not one. A socket handle keeps the address it connected to in
  // this form instead of asking the system for it again.
  virtual std::string AddressText(const std::string& AIP, TIdIPVersion AIPVersion) = 0;

  // ---- Helpers over the virtual operations
  // AResult unless it is -1, which raises the last socket error.
  int CheckForSocketError(int AResult);
  // As above, but an error in AIgnore is returned as the result instead.
  int CheckForSocketError(int AResult, const std::vector<int>& AIgnore);
  [[noreturn]] void RaiseLastSocketError();
  // The first local address, or empty when there is none.
  std::string GetLocalAddress();
  // The local addresses, read anew at each call; the list belongs to the
  // stack.
  TStrings* GetLocalAddresses();

 protected:
  TIdStack() = default;
  // Counts one run of HostByName.
  static void CountHostByName();

  TStringList* FLocalAddresses = nullptr;
};

namespace detail {
// The four numbers of a text that IsIP accepts; false for any other text.
bool TryIPv4Octets(const std::string& AIP, std::array<std::uint8_t, 4>& VOctets);
}  // namespace detail

// ---- Process-wide state

// The stack object of the process, or none while no user exists.
extern TIdStack* GStack;

// The one wait on a single descriptor: until one of AEvents (poll's POLLIN,
// POLLOUT) is reported on AFd, or AMSec milliseconds have passed (negative:
// no limit). Returns the events reported, POLLERR, POLLHUP and POLLNVAL
// among them, or 0 when the time ran out. A signal does not shorten the
// wait: it goes on with the time that is left. Other failures of the wait
// raise through GStack.
int WaitForSocket(TIdStackSocketHandle AFd, short AEvents, int AMSec);
// The class GStack is made from: TIdStackUnix from IdSystemInitialize on.
extern TIdStackClass GStackClass;
// The number of users; guarded by GStackCriticalSection.
extern std::uint32_t GInstanceCount;
// Guards the user count and GStack's creation and destruction. Exists from
// start-up on; null only in tests of the missing-lock error.
extern std::mutex* GStackCriticalSection;

// ---- Socket lists

using TIdSocketListClass = TIdSocketList* (*)();

// A set of sockets to wait on. The set is guarded by FLock; select() runs on
// a copy outside it.
class TIdSocketList : public TObject {
 public:
  // A new instance of GSocketListClass; the caller owns it.
  static TIdSocketList* CreateSocketList();

  // Waits until a socket of any given list (each may be none) is ready; on
  // success each list keeps only its ready sockets. ATimeout in ms,
  // IdTimeoutInfinite for no limit (false at once when no list holds a
  // socket).
  static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                     int ATimeout = IdTimeoutInfinite);

  // ---- Virtual operations, in slot order
  // The AIndex-th socket in ascending order; EListError outside the set.
  virtual TIdStackSocketHandle GetItem(int AIndex) = 0;
  // A socket already present is ignored; one of 1024 or more raises
  // EIdStackSetSizeExceeded.
  virtual void Add(TIdStackSocketHandle AHandle) = 0;
  virtual TIdSocketList* Clone() = 0;
  virtual int Count() = 0;
  virtual void Remove(TIdStackSocketHandle AHandle) = 0;
  virtual void Clear() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle AHandle) = 0;
  // Whether any socket becomes readable within ATimeout ms (0 polls,
  // IdTimeoutInfinite waits without limit). An empty list is never
  // readable: a wait without limit on it returns false at once.
  virtual bool SelectRead(int ATimeout = IdTimeoutInfinite) = 0;
  // As SelectRead; on success VSocketList (created when none) receives the
  // readable sockets.
  virtual bool SelectReadList(TIdSocketList*& VSocketList, int ATimeout = IdTimeoutInfinite) = 0;

  TIdStackSocketHandle Items(int AIndex) { return GetItem(AIndex); }

 protected:
  std::mutex FLock;
};

// The socket list class: TIdSocketListUnix from IdSystemInitialize on.
extern TIdSocketListClass GSocketListClass;
