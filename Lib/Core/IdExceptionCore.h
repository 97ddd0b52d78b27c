// Exceptions of the connection layer.
#pragma once

#include "IdException.h"

// ---- Socket handle

class EIdSocketHandleError : public EIdException {
 public:
  using EIdException::EIdException;
};
// Deriving from EIdSocketHandleError lets one catch of that base take the whole socket handle
// group. A handler for this class must stand before one for the base, or it is never reached.
class EIdPackageSizeTooBig : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdNotAllBytesSent : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdCouldNotBindSocket : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdCanNotBindPortInRange : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdInvalidPortRange : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};
class EIdCannotSetIPVersionWhenConnected : public EIdSocketHandleError {
 public:
  using EIdSocketHandleError::EIdSocketHandleError;
};

// ---- Byte buffer

class EIdNotEnoughDataInBuffer : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdTooMuchDataInBuffer : public EIdException {
 public:
  using EIdException::EIdException;
};

// ---- I/O handler

class EIdReadTimeout : public EIdException {
 public:
  using EIdException::EIdException;
};
// ReadFromSourceBlock raises this when there is no source before the wait, or when the handler was
// closed during it. A caller that did not ask for disconnect exceptions gets a result of 0
// instead.
class EIdNotConnected : public EIdException {
 public:
  using EIdException::EIdException;
};
// Differs from EIdNotConnected in the moment: the handler is still marked open after the wait, but
// its source has gone meanwhile.
class EIdClosedSocket : public EIdException {
 public:
  using EIdException::EIdException;
};
// Raised under maException before anything is taken from the input buffer, so the long line is
// still there and the same read would fail again.
class EIdReadLnMaxLineLengthExceeded : public EIdException {
 public:
  using EIdException::EIdException;
};
// Raised by ReadLnWait when all its attempts gave blank lines. A time-out during an attempt is
// reported as EIdReadTimeout instead.
class EIdReadLnWaitMaxAttemptsExceeded : public EIdException {
 public:
  using EIdException::EIdException;
};
// Lines captured before this is raised stay in the destination. A line limit of 0 or less turns
// the check off.
class EIdMaxCaptureLineExceeded : public EIdException {
 public:
  using EIdException::EIdException;
};
// Capture accepts a TStrings or a TStream. A null destination ends here too, because a
// dynamic_cast of null gives null.
class EIdObjectTypeNotSupported : public EIdException {
 public:
  using EIdException::EIdException;
};
// A stream ran out before the promised number of bytes was sent. What was sent before that is not
// taken back.
class EIdNoDataToRead : public EIdException {
 public:
  using EIdException::EIdException;
};
// Covers an empty path, a path that cannot be examined and a directory; WriteFile tests all three
// before it opens anything.
class EIdFileNotFound : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdInterceptCircularLink : public EIdException {
 public:
  using EIdException::EIdException;
};

// ---- Socket I/O handler and TCP client

class EIdAlreadyConnected : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdHostRequired : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdPortRequired : public EIdException {
 public:
  using EIdException::EIdException;
};
// Not related by inheritance to EIdReadTimeout or EIdDeadlinePassed, so code that treats these
// time-outs alike has to name all three.
class EIdConnectTimeout : public EIdException {
 public:
  using EIdException::EIdException;
};
// The handler's Deadline for the whole exchange has passed: raised by the
// wait (connect, read, write) that met it, whatever that wait's own
// time-out.
class EIdDeadlinePassed : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdConnectException : public EIdException {
 public:
  using EIdException::EIdException;
};
// A port number outside 0..65535, refused instead of being cut to 16 bits.
class EIdPortOutOfRange : public EIdException {
 public:
  using EIdException::EIdException;
};

// ---- Transparent proxy

class EIdTransparentProxyCircularLink : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdTransparentProxyCantBind : public EIdException {
 public:
  using EIdException::EIdException;
};
class EIdTransparentProxyUDPNotSupported : public EIdException {
 public:
  using EIdException::EIdException;
};

// ---- SOCKS client: one class per failure, all under EIdSocksError

class EIdSocksError : public EIdException {
 public:
  using EIdException::EIdException;
};
// The specific SOCKS classes stand side by side, so their handlers can come in any order among
// themselves, as long as EIdSocksError is caught last.
class EIdSocksRequestFailed : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksRequestServerFailed : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksRequestIdentFailed : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksUnknownError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerRespondError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksAuthMethodError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksAuthError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerGeneralError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerPermissionError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerNetUnreachableError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerHostUnreachableError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerConnectionRefusedError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerTTLExpiredError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerCommandError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
class EIdSocksServerAddressError : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
// Belongs to the SOCKS branch: a handler for EIdTransparentProxyUDPNotSupported does not catch it.
class EIdSocksUDPNotSupportedBySOCKSVersion : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
// A host name that a SOCKS 5 request cannot carry whole.
class EIdSocksHostNameTooLong : public EIdSocksError {
 public:
  using EIdSocksError::EIdSocksError;
};
