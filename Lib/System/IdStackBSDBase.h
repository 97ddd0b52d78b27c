// The stack over BSD-style socket calls: the operations that are the same on
// every such system are written here once, on top of a thin layer of raw
// calls that the concrete stack supplies.
#pragma once

#include <string>

#include "IdStack.h"

class TIdStackBSDBase : public TIdStack {
 public:
  TIdStackBSDBase();
  ~TIdStackBSDBase() override;

  // ---- The raw-call layer, in slot order. Each returns the system call's
  // result (-1 on failure, the error left in errno) and raises nothing. The
  // transfers (receive, send, and their datagram forms) are made again when a
  // signal interrupts them, so EINTR never comes out of them.
  virtual int WSCloseSocket(TIdStackSocketHandle ASocket) = 0;
  virtual int WSRecv(TIdStackSocketHandle ASocket, void* ABuffer, int ABufferLength, int AFlags) = 0;
  virtual int WSSend(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags) = 0;
  virtual int WSShutdown(TIdStackSocketHandle ASocket, int AHow) = 0;
  virtual int WSGetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, void* AOptVal,
                                int& VOptLen) = 0;
  virtual int WSSetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, const void* AOptVal,
                                int AOptLen) = 0;
  // Whether a stream socket of that family can be created.
  virtual bool CheckIPVersionSupport(TIdIPVersion AIPVersion) = 0;
  // The port of a service name (or numeric text); 0 when unknown.
  virtual TIdPort WSGetServByName(const std::string& AServiceName) = 0;
  // The service name of a TCP port; empty when unknown.
  virtual std::string WSGetServByPort(TIdPort APortNumber) = 0;
  // Adds the service name and its aliases of a TCP port to AAddresses.
  virtual void AddServByPortToList(TIdPort APortNumber, TStrings* AAddresses) = 0;
  // One datagram; the sender as for ReceiveFrom. -1 on failure.
  virtual int RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int ALength, int AFlags, std::string& VIP,
                       TIdPort& VPort, TIdIPVersion& VIPVersion) = 0;
  virtual int WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int ABufferLength, int AFlags,
                       const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) = 0;
  virtual TIdStackSocketHandle WSSocket(int AFamily, int AStruct, int AProtocol,
                                        bool AOverlapped = false) = 0;
  virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;
  // EAGAIN and EINPROGRESS.
  virtual bool WouldBlock(int AResult) = 0;

  // ---- Stack operations written over the raw calls
  using TIdStack::HostToNetwork;
  using TIdStack::NetworkToHost;
  std::uint16_t HostToNetwork(std::uint16_t AValue) override;
  std::uint32_t HostToNetwork(std::uint32_t AValue) override;
  std::uint64_t HostToNetwork(std::uint64_t AValue) override;
  TIdIPv6Address HostToNetwork(const TIdIPv6Address& AValue) override;
  std::uint16_t NetworkToHost(std::uint16_t AValue) override;
  std::uint32_t NetworkToHost(std::uint32_t AValue) override;
  std::uint64_t NetworkToHost(std::uint64_t AValue) override;
  TIdIPv6Address NetworkToHost(const TIdIPv6Address& AValue) override;

  TIdStackSocketHandle NewSocketHandle(int ASocketType, int AProtocol, TIdIPVersion AIPVersion = Id_IPv4,
                                       bool AOverlapped = false) override;
  void Disconnect(TIdStackSocketHandle ASocket) override;
  void ShutdownBoth(TIdStackSocketHandle ASocket) override;
  void CloseDescriptor(TIdStackSocketHandle ASocket) override;
  void GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int& VOptVal) override;
  void SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) override;
  int Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
  int Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset = 0, int ASize = -1) override;
  int ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, std::string& VIP, TIdPort& VPort,
                  TIdIPVersion& VIPVersion) override;
  int SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize,
             const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion = Id_IPv4) override;
  bool SupportsIPv4() override;
  bool SupportsIPv6() override;
};

// The BSD stack object of the process (the same object as GStack), or none.
extern TIdStackBSDBase* GBSDStack;
