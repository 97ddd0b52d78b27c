/*
 * Carries out the socket operations that are alike on BSD-style systems by passing them to the
 * virtual raw calls of a derived stack. Most results go through CheckForSocketError, while closing
 * and shutting down discard them. Sends first work out which part of the buffer they cover, and
 * the byte-order functions share one swap for both directions. Constructing an object also
 * publishes it in GBSDStack.
 */
#include "IdStackBSDBase.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>

#include "IdResourceStrings.h"

TIdStackBSDBase* GBSDStack = nullptr;

TIdStackBSDBase::TIdStackBSDBase() {
  // The object constructed last is the one published; an earlier one loses its place without being
  // destroyed.
  GBSDStack = this;
}

TIdStackBSDBase::~TIdStackBSDBase() {
  // The test keeps a later object published: if A and then B were constructed, destroying A leaves
  // the pointer at B.
  if (GBSDStack == this) GBSDStack = nullptr;
}

// ---------------------------------------------------------------- byte order

namespace {
// A swap of bytes undoes itself, so the same conversion serves both directions. On a little-endian
// machine port 80, 0x0050, becomes 0x5000 and converts back to 0x0050; on a big-endian one the
// value passes unchanged.
constexpr bool GLittleEndian = std::endian::native == std::endian::little;
std::uint16_t ToBigEndian(std::uint16_t AValue) {
  return GLittleEndian ? __builtin_bswap16(AValue) : AValue;
}
std::uint32_t ToBigEndian(std::uint32_t AValue) {
  return GLittleEndian ? __builtin_bswap32(AValue) : AValue;
}
std::uint64_t ToBigEndian(std::uint64_t AValue) {
  return GLittleEndian ? __builtin_bswap64(AValue) : AValue;
}
}  // namespace

std::uint16_t TIdStackBSDBase::HostToNetwork(std::uint16_t AValue) {
  return ToBigEndian(AValue);
}
std::uint32_t TIdStackBSDBase::HostToNetwork(std::uint32_t AValue) {
  return ToBigEndian(AValue);
}
std::uint64_t TIdStackBSDBase::HostToNetwork(std::uint64_t AValue) {
  return ToBigEndian(AValue);
}

TIdIPv6Address TIdStackBSDBase::HostToNetwork(const TIdIPv6Address& AValue) {
  TIdIPv6Address LResult;
  // Bytes are swapped within each element only; the elements themselves keep their order.
  for (size_t i = 0; i < LResult.size(); ++i) LResult[i] = ToBigEndian(AValue[i]);
  return LResult;
}

std::uint16_t TIdStackBSDBase::NetworkToHost(std::uint16_t AValue) {
  return ToBigEndian(AValue);
}
std::uint32_t TIdStackBSDBase::NetworkToHost(std::uint32_t AValue) {
  return ToBigEndian(AValue);
}
std::uint64_t TIdStackBSDBase::NetworkToHost(std::uint64_t AValue) {
  return ToBigEndian(AValue);
}

TIdIPv6Address TIdStackBSDBase::NetworkToHost(const TIdIPv6Address& AValue) {
  return HostToNetwork(AValue);
}

// ------------------------------------------------------------------ sockets

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(int ASocketType, int AProtocol, TIdIPVersion AIPVersion,
                                                      bool AOverlapped) {
  // The version indexes IdIPFamily below, so it has to be checked first.
  if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  TIdStackSocketHandle LHandle = WSSocket(IdIPFamily[AIPVersion], ASocketType, AProtocol, AOverlapped);
  if (LHandle == Id_INVALID_SOCKET) RaiseLastSocketError();
  return LHandle;
}

void TIdStackBSDBase::Disconnect(TIdStackSocketHandle ASocket) {
  // Neither result matters: the socket is gone either way.
  ShutdownBoth(ASocket);
  CloseDescriptor(ASocket);
}

void TIdStackBSDBase::ShutdownBoth(TIdStackSocketHandle ASocket) {
  WSShutdown(ASocket, Id_SD_Both);
}

void TIdStackBSDBase::CloseDescriptor(TIdStackSocketHandle ASocket) {
  WSCloseSocket(ASocket);
}

void TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int& VOptVal) {
  int LValue = 0;
  int LLen = static_cast<int>(sizeof(LValue));
  CheckForSocketError(WSGetSocketOption(ASocket, ALevel, AOptName, &LValue, LLen));
  // Assigned after the check, so that an error raised there leaves the caller's variable as it
  // was.
  VOptVal = LValue;
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, int ALevel, int AOptName, int AOptVal) {
  CheckForSocketError(
      WSSetSocketOption(ASocket, ALevel, AOptName, &AOptVal, static_cast<int>(sizeof(AOptVal))));
}

int TIdStackBSDBase::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
  // The buffer's size is the most that is read. The buffer is not shrunk to fit, so only the
  // returned count tells how many of its leading bytes are new.
  return CheckForSocketError(WSRecv(ASocket, VBuffer.data(), static_cast<int>(VBuffer.size()), MSG_NOSIGNAL));
}

namespace {
// A negative offset counts from the buffer's first byte: the bytes before it
// are not ours to send.
int SendOffset(int AOffset) {
  return std::max(0, AOffset);
}

// The part of ABuffer a send covers: from AOffset, at most ASize bytes when
// 0 <= ASize.
int SendCount(const TIdBytes& ABuffer, int AOffset, int ASize) {
  // For a buffer of 10 bytes, offset 4 with size -1 gives 6, with size 3 gives 3, and offset 12
  // gives 0 because the difference -2 is raised to zero.
  int LCount = std::max(0, static_cast<int>(ABuffer.size()) - SendOffset(AOffset));
  if (ASize >= 0 && ASize < LCount) LCount = ASize;
  return LCount;
}

const std::uint8_t* SendStart(const TIdBytes& ABuffer, int AOffset, int ACount) {
  // An offset beyond the buffer still makes the call, with nothing to send.
  return ACount > 0 ? ABuffer.data() + SendOffset(AOffset) : ABuffer.data();
}
}  // namespace

int TIdStackBSDBase::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize) {
  int LCount = SendCount(ABuffer, AOffset, ASize);
  // The result may be less than LCount, since a stream socket can take part of the data; sending
  // the rest is left to the caller.
  return CheckForSocketError(WSSend(ASocket, SendStart(ABuffer, AOffset, LCount), LCount, MSG_NOSIGNAL));
}

int TIdStackBSDBase::ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, std::string& VIP,
                                 TIdPort& VPort, TIdIPVersion& VIPVersion) {
  return CheckForSocketError(RecvFrom(ASocket, VBuffer.data(), static_cast<int>(VBuffer.size()), MSG_NOSIGNAL,
                                      VIP, VPort, VIPVersion));
}

int TIdStackBSDBase::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int AOffset, int ASize,
                            const std::string& AIP, TIdPort APort, TIdIPVersion AIPVersion) {
  int LCount = SendCount(ABuffer, AOffset, ASize);
  return CheckForSocketError(
      WSSendTo(ASocket, SendStart(ABuffer, AOffset, LCount), LCount, MSG_NOSIGNAL, AIP, APort, AIPVersion));
}

bool TIdStackBSDBase::SupportsIPv4() {
  // Each call probes the system again; no answer is kept here.
  return CheckIPVersionSupport(Id_IPv4);
}

bool TIdStackBSDBase::SupportsIPv6() {
  return CheckIPVersionSupport(Id_IPv6);
}
