// One socket with its local binding, its peer, its IP version and its
// options, driven through the process-wide stack: allocate, bind, connect,
// wait for readability, send, receive, close. A set of them forms a
// TIdSocketHandles collection.
//
// A handle is used for I/O by one thread at a time, but CloseSocket may be
// called from another thread to abort a blocked read: closing and the
// address update after a connect hold the handle's lock, so a close racing
// a connect leaves either a fully updated handle or a closed one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Classes.h"
#include "IdExceptionCore.h"
#include "IdGlobal.h"
#include "IdStack.h"

enum TIdReuseSocket { rsOSDependent = 0, rsTrue = 1, rsFalse = 2 };

class TIdSocketHandle : public TCollectionItem {
 public:
  // Items of a TIdSocketHandles are made by its Add; a standalone handle
  // passes no collection.
  explicit TIdSocketHandle(TCollection* ACollection = nullptr);
  // Closes the socket.
  ~TIdSocketHandle() override;

  // Closes any socket first, then makes a new one of the handle's IP
  // version. A new TCP socket is of the type asked for and has Nagle's
  // algorithm on, so nothing is read back from it.
  void AllocateSocket(int ASocketType = Id_SOCK_STREAM, int AProtocol = Id_IPPROTO_IP);
  // Takes a descriptor (-1 for none) without closing the old one; reads the
  // socket's type and, for a stream socket, its Nagle setting.
  void SetHandle(TIdStackSocketHandle AHandle);

  // Binds to IP and Port, or to the first free port of the client port range
  // tried from the top down when Port is 0 and a range is set.
  void Bind();
  void SetPeer(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion = Id_IPv4);
  void SetBinding(const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion = Id_IPv4);
  // Read the addresses from the system now.
  void UpdateBindingLocal();
  void UpdateBindingPeer();

  // Whether the socket becomes readable within AMSec (IdTimeoutDefault and
  // IdTimeoutInfinite: no limit). Without a socket, also one closed by
  // another thread during the wait, it raises EIdConnClosedGracefully.
  bool Readable(int AMSec = IdTimeoutDefault);
  // One wait on the read list, then one run of the anti-freeze hook.
  bool Select(int ATimeOut = IdTimeoutInfinite);

  // The bytes read into VBuffer's start; 0 when the peer closed in order.
  int Receive(TIdBytes& VBuffer);
  // One datagram and its sender.
  int RecvFrom(TIdBytes& VBuffer, std::string& VIP, TIdPort& VPort, TIdIPVersion& VIPVersion);
  // What the system accepted of ABuffer[AOffset, AOffset + ASize).
  int Send(const TIdBytes& ABuffer, int AOffset = 0, int ASize = -1);
  int Send(const std::string& AStr, const IIdTextEncodingPtr& AByteEncoding = nullptr,
           const IIdTextEncodingPtr& ASrcEncoding = nullptr);
  void SendTo(const std::string& AIP, TIdPort APort, const TIdBytes& ABuffer,
              TIdIPVersion AIPVersion = Id_IPv4);
  void SendTo(const std::string& AIP, TIdPort APort, const TIdBytes& ABuffer, int AOffset, int ASize,
              TIdIPVersion AIPVersion = Id_IPv4);
  // A datagram to the broadcast address AIP with the broadcast flag set.
  void Broadcast(const std::string& AData, TIdPort APort, const std::string& AIP = "255.255.255.255",
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);

  // Clears the socket (without closing it) and the peer; with AResetLocal
  // also the local binding.
  void Reset(bool AResetLocal = true);
  void Listen(int AQueueCount = 5);
  // Closes a socket still held, resets this handle and accepts a connection
  // on AListenSocket; true when one was accepted.
  bool Accept(TIdStackSocketHandle AListenSocket);

  void SetSockOpt(int ALevel, int AOptName, int AOptVal);
  void GetSockOpt(int ALevel, int AOptName, int& VOptVal);
  void SetKeepAliveValues(bool AEnabled, int ATimeMS, int AInterval);
  void AddMulticastMembership(const std::string& AGroupIP);
  void DropMulticastMembership(const std::string& AGroupIP);
  void SetMulticastTTL(std::uint8_t AValue);
  void SetLoopBack(bool AValue);

  // Copies IP, Port, PeerIP, PeerPort and IPVersion from another handle.
  void Assign(TPersistent* ASource) override;

  // ---- Virtual operations, in slot order (after the item's own)
  // Shutdown of both directions and close of the descriptor.
  virtual void Disconnect();
  // Safe from another thread, and safe twice.
  virtual void CloseSocket();
  // Connects to PeerIP:PeerPort. PeerIP then holds the address in the
  // system's text form; the local address is read from the system when it is
  // first asked for (or when the socket is closed, since it outlives that).
  virtual void Connect();
  // Connect with the wait for the connection left to AWaitWritable, which
  // gets the descriptor (in non-blocking mode until the connect has ended)
  // and says whether it became writable; false gives the connect up, and
  // the socket is left for the caller to close. The connect's own failure
  // raises as Connect's does; the socket is blocking again afterwards.
  bool ConnectWaiting(const std::function<bool(TIdStackSocketHandle)>& AWaitWritable);

  // ---- Properties
  TIdPort GetClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(TIdPort AValue) { FClientPortMin = AValue; }
  TIdPort GetClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(TIdPort AValue) { FClientPortMax = AValue; }
  TIdStackSocketHandle GetHandle() const { return FHandle.load(); }
  bool GetHandleAllocated() const { return FHandleAllocated.load(); }
  bool HandleAllocated() const { return GetHandleAllocated(); }
  // The local address; after a bind or a connect, what the system chose.
  const std::string& GetIP() const;
  void SetIP(const std::string& AValue);
  const std::string& GetPeerIP() const { return FPeerIP; }
  TIdPort GetPort() const;
  void SetPort(TIdPort AValue);
  TIdPort GetPeerPort() const { return FPeerPort; }
  int GetSocketType() const { return FSocketType; }
  bool GetOverlapped() const { return FOverlapped; }
  TIdIPVersion GetIPVersion() const { return FIPVersion; }
  // Raises EIdCannotSetIPVersionWhenConnected for a change while a socket
  // is allocated.
  void SetIPVersion(TIdIPVersion AValue);
  bool GetBroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool AValue);
  bool GetUseNagle() const { return FUseNagle; }
  // Applied at once to an allocated stream socket.
  void SetUseNagle(bool AValue);
  TIdReuseSocket GetReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }

  // Takes the collection's DefaultPort as the starting Port.
  void InitItem() override;

 protected:
  // Raises EIdConnClosedGracefully without a socket, else one Select.
  bool CheckIsReadable(int ATimeOut);
  // After a connect: PeerIP becomes APeerIP, the system's text of it, and
  // the local address is read when first asked for.
  void SetConnectedPeer(std::string APeerIP);
  // Binds to APort; the local address is read back when asked for.
  void TryBind(TIdPort APort);
  // Reads the local address that a bind, connect or accept left to the
  // system, if that is still to be done (ResolveLocalLocked: with
  // FConnectionHandle held).
  void ResolveLocal() const;
  void ResolveLocalLocked() const;
  // CloseSocket; AKeepLocal reads a local address still to be read first,
  // for callers that can still ask for it.
  void CloseSocketKeeping(bool AKeepLocal);

  // A call that may block on the descriptor holds a lease on it for as long
  // as it runs. A close from another thread while leases are out only shuts
  // the socket down, which wakes those calls, and the last lease to go
  // closes the descriptor: until then the system cannot give its number to
  // another socket that a late call would then read or write.
  class TIOLease {
   public:
    explicit TIOLease(TIdSocketHandle* AOwner);
    ~TIOLease();
    TIOLease(const TIOLease&) = delete;
    TIOLease& operator=(const TIOLease&) = delete;
    // The descriptor, or Id_INVALID_SOCKET when the socket was closed.
    TIdStackSocketHandle Handle() const { return FHandle; }

   private:
    TIdSocketHandle* FOwner;
    TIdStackSocketHandle FHandle;
  };

  TIdPort FClientPortMin = 0;
  TIdPort FClientPortMax = 0;
  // Atomic: CloseSocket may clear them from another thread while this one
  // is blocked in a read.
  std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
  std::atomic<bool> FHandleAllocated{false};
  // The local address is filled in lazily (see ResolveLocal), hence mutable.
  mutable std::string FIP;
  std::string FPeerIP;
  mutable TIdPort FPort = 0;
  mutable std::atomic<bool> FLocalPending{false};
  TIdPort FPeerPort = 0;
  TIdSocketList* FReadSocketList = nullptr;
  int FSocketType = 0;
  bool FOverlapped = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  mutable std::mutex FConnectionHandle;
  // Both under FConnectionHandle: the leases out, and a descriptor whose
  // close waits for the last of them.
  int FLeases = 0;
  TIdStackSocketHandle FDeferredClose = Id_INVALID_SOCKET;
  bool FBroadcastEnabled = false;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
};

// A set of socket handles sharing a default port.
class TIdSocketHandles : public TOwnedCollection {
 public:
  explicit TIdSocketHandles(TPersistent* AOwner = nullptr);

  TIdSocketHandle* Add();
  TIdSocketHandle* Items(int AIndex) const;
  // The first item whose Handle equals AHandle, or none.
  TIdSocketHandle* BindingByHandle(TIdStackSocketHandle AHandle) const;

  TIdPort GetDefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(TIdPort AValue) { FDefaultPort = AValue; }

 private:
  TIdPort FDefaultPort = 0;
};
