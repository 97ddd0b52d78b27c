// The socket stack over POSIX sockets, and the select() descriptor set.
// No signal handlers are installed: sends and receives ask the system not to
// raise SIGPIPE, and a broken pipe is reported as ECONNRESET. The program's
// own handlers (a child watch, say) must not change any result, so every
// wait, receive, send, connect and accept that a signal interrupts is taken
// up again with the time that is left.
#pragma once

#include <sys/select.h>

#include <string>

#include "IdStackBSDBase.h"

// The name lookup behind HostByName: returns the number of addresses found
// (0 when the name has none of that family, negative when the lookup itself
// failed) and the first of them as text in VAddress.
using TIdHostLookupProc = int (*)(const std::string& AHostName, TIdIPVersion AIPVersion,
                                  std::string& VAddress);

class TIdStackUnix : public TIdStackBSDBase {
 public:
  TIdStackUnix() = default;
  ~TIdStackUnix() override = default;

  // Replaces the lookup behind HostByName; null restores the system's
  // (getaddrinfo restricted to the one family, which reads the hosts file
  // and then asks the configured name servers). Tests install their own so
  // that no query leaves the machine. Set it while no lookup runs.
  static void SetHostLookupProc(TIdHostLookupProc AProc);
  // The system's lookup, for a replacement that wants to fall back to it.
  static int SystemHostLookup(const std::string& AHostName, TIdIPVersion AIPVersion, std::string& VAddress);

  // ---- TIdStack
  std::string HostByName(const std::string& AHostName, TIdIPVersion AIPVersion = Id_IPv4) override;
  std::string ReadHostName() override;
  TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                              TIdIPVersion& VIPVersion) override;
  void Bind(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
            TIdIPVersion AIPVersion = Id_IPv4) override;
  void Connect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
               TIdIPVersion AIPVersion = Id_IPv4) override;
  bool StartConnect(TIdStackSocketHandle ASocket, const std::string& AIP, TIdPort APort,
                    TIdIPVersion AIPVersion = Id_IPv4) override;
  void CheckConnectResult(TIdStackSocketHandle ASocket) override;
  int IOControl(TIdStackSocketHandle ASocket, std::uint32_t ACmd, std::uint32_t& VArg) override;
  void GetPeerName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                   TIdIPVersion& VIPVersion) override;
  void GetSocketName(TIdStackSocketHandle ASocket, std::string& VIP, TIdPort& VPort,
                     TIdIPVersion& VIPVersion) override;
  std::string HostByAddress(const std::string& AAddress, TIdIPVersion AIPVersion = Id_IPv4) override;
  void Listen(TIdStackSocketHandle ASocket, int ABackLog) override;
  int WSGetLastError() override;
  void WSSetLastError(int AErr) override;
  int ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) override;
  void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int ATimeMS, int AInterval) override;
  void SetMulticastTTL(TIdStackSocketHandle AHandle, std::uint8_t AValue, TIdIPVersion AIPVersion) override;
  void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) override;
  void DropMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                               const std::string& ALocalIP, TIdIPVersion AIPVersion) override;
  void AddMulticastMembership(TIdStackSocketHandle AHandle, const std::string& AGroupIP,
                              const std::string& ALocalIP, TIdIPVersion AIPVersion) override;
  void WriteChecksum(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, int AOffset, const std::string& AIP,
                     TIdPort APort, TIdIPVersion AIPVersion) override;
  void GetLocalAddressList(TStrings* AAddresses) override;
  std::string AddressText(const std::string& AIP, TIdIPVersion AIPVersion) override;

  // ---- TIdStackBSDBase
  int WSCloseSocket(TIdStackSocketHandle ASocket) override;
  int WSRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) override;
  int WSSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) override;
  int WSShutdown(TIdStackSocketHandle ASocket, int AHow) override;
  int WSGetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, void* AOptVal,
                        int& VOptLen) override;
  int WSSetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                        int AOptLen) override;
  bool CheckIPVersionSupport(TIdIPVersion AIPVersion) override;
  TIdPort WSGetServByName(const std::string& AServiceName) override;
  std::string WSGetServByPort(TIdPort APortNumber) override;
  void AddServByPortToList(TIdPort APortNumber, TStrings* AAddresses) override;
  int RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, std::string& VIP,
               TIdPort& VPort, TIdIPVersion& VIPVersion) override;
  int WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
               const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) override;
  TIdStackSocketHandle WSSocket(int AFamily, int AStruct, int AProtocol, bool AOverlapped = false) override;
  void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
  bool WouldBlock(int AResult) override;
};

// The select() set: descriptors 0..1023.
class TIdSocketListUnix : public TIdSocketList {
 public:
  TIdSocketListUnix();
  ~TIdSocketListUnix() override = default;

  TIdStackSocketHandle GetItem(int AIndex) override;
  void Add(TIdStackSocketHandle AHandle) override;
  TIdSocketList* Clone() override;
  int Count() override;
  void Remove(TIdStackSocketHandle AHandle) override;
  void Clear() override;
  bool ContainsSocket(TIdStackSocketHandle AHandle) override;
  bool SelectRead(int ATimeout = IdTimeoutInfinite) override;
  bool SelectReadList(TIdSocketList*& VSocketList, int ATimeout = IdTimeoutInfinite) override;

  // A copy of the set, taken under the lock.
  fd_set GetFDSet();
  // Replaces the set, under the lock.
  void SetFDSet(const fd_set& ASet);

 private:
  // Copies the set and its count for a wait; false when the wait is
  // pointless: no socket, and no limit.
  bool CopyForWait(fd_set& VSet, int& VCount, int ATimeout);

  int FCount = 0;
  fd_set FFDSet;
};

namespace detail {
// The start-up classes of the stack and of socket lists.
TIdStack* CreateStackUnix();
TIdSocketList* CreateSocketListUnix();
}  // namespace detail
