// The TLS-capable socket handler over OpenSSL 3. Until told otherwise it
// passes the bytes through like the plain stack handler; once TLS starts
// (right after the connect, or on an open connection such as a proxy
// tunnel) every read and write of the buffered handler goes through one TLS
// session:
//
// - TLS 1.2 and 1.3 only, renegotiation refused;
// - the server's certificate must chain to a trusted authority (the system
//   store, or the CA file or certificates given) and must name the host of URIToCheck (the
//   handler's Host when that is empty), by OpenSSL's own host check, for an
//   IP address against the certificate's IP entries;
// - the host name goes out as SNI (an IP address does not, RFC 6066);
// - the peer's close_notify ends the stream like a graceful close, while a
//   close without it raises EIdSSLUnexpectedEOF: a body read until the close
//   is never reported complete when it may have been cut short;
// - bytes that the handler had already read when TLS starts (those that came
//   in the same receive as a proxy's reply) are the tunnel's, so they are the
//   first bytes of the server's TLS stream: the handshake takes them before
//   the socket's, and they never reach a reader as data.
//
// There is no switch that turns the certificate check off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "IdSSL.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

// The server's certificate failed verification; the message names the host
// and gives OpenSSL's X.509 reason, GetVerifyError() its number.
class EIdSSLCertificateRefused : public EIdSSLProtocolError {
 public:
  EIdSSLCertificateRefused(const std::string& AMessage, long AVerifyError)
      : EIdSSLProtocolError(AMessage), FVerifyError(AVerifyError) {}
  long GetVerifyError() const { return FVerifyError; }

 private:
  long FVerifyError;
};

// The peer closed the connection without TLS's close_notify: what arrived
// may be cut short.
class EIdSSLUnexpectedEOF : public EIdSSLProtocolError {
 public:
  using EIdSSLProtocolError::EIdSSLProtocolError;
};

// The TLS context could not be set up (a CA file that cannot be read, ...).
class EIdSSLSetupError : public EIdSSLProtocolError {
 public:
  using EIdSSLProtocolError::EIdSSLProtocolError;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase {
 public:
  // A PEM file of the authorities to trust instead of the system's store;
  // empty: the system's store (ca-certificates). Takes effect with the next
  // handshake.
  const std::string& GetCAFile() const { return FCAFile; }
  void SetCAFile(const std::string& AValue);
  // The authorities to trust as PEM text (certificates, and CRLs beside
  // them, as in a CA file), instead of CAFile and the system's store: for a
  // caller that has read and checked the file itself, so that what it
  // checked is what is trusted, whatever the file's path names by the time
  // of the handshake. Empty: CAFile decides. Takes effect with the next
  // handshake.
  const std::string& GetCAData() const { return FCAData; }
  void SetCAData(const std::string& AValue);

  // True while a TLS session carries the connection's bytes.
  bool SSLActive() const { return FSSL != nullptr; }
  // Of the last completed handshake: the protocol ("TLSv1.3"), the cipher
  // suite and the host the certificate was checked against; empty before
  // the first one.
  const std::string& GetSSLProtocolVersion() const { return FProtocolVersion; }
  const std::string& GetCipherName() const { return FCipherName; }
  const std::string& GetCheckedHost() const { return FCheckedHost; }

  // The handshake over the connected socket, bounded by ReadTimeout per
  // wait. On any failure the connection is closed before the error passes.
  void StartSSL() override;

  // Sends close_notify when the session is sound, then closes the socket.
  void Close() override;
  // A failed session, or a peer that went away without close_notify, counts
  // as disconnected here (between requests that is no loss of data); the
  // reads themselves raise the failure.
  bool Connected() override;
  // Decrypted bytes, and whole records still waiting inside OpenSSL, count
  // as readable although the socket itself may be idle.
  bool Readable(int AMSec = IdTimeoutDefault) override;

  ~TIdSSLIOHandlerSocketOpenSSL() override;

  // What the socket BIO needs of the handler; public for its callbacks only.
  struct TBioState {
    int FHandle = -1;
    bool FDontWait = false;
    bool FEof = false;
    int FError = 0;
    // The bytes already read before TLS started, served before the
    // socket's; FEarlyUsed of them have been.
    TIdBytes FEarly;
    std::size_t FEarlyUsed = 0;
  };

 protected:
  int ReadDataFromSource(TIdBytes& VBuffer) override;
  int ReadDataFromSourceInto(std::uint8_t* ADest, int ACount, bool ADontWait = false) override;
  bool ReceiveWaitsForData(int ATimeout) override;
  int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) override;

 private:
  // The host the certificate must name: from URIToCheck, else Host.
  std::string HostToCheck() const;
  // The context for the current CA setting, made on first use.
  ssl_ctx_st* Context();
  void FreeContext();
  // Ends the session: close_notify unless it failed, then frees it.
  void FreeSSL(bool ASendCloseNotify);
  // Raises the failure of an SSL call that SSL_get_error called AError:
  // the socket error, EIdSSLUnexpectedEOF, or EIdSSLProtocolError with
  // AFormat and OpenSSL's reasons (the host first when AHost is given).
  [[noreturn]] void RaiseSSLFailure(int AError, const char* AFormat, const std::string* AHost = nullptr);
  // Waits for the socket (POLLIN or POLLOUT) up to AMSec (< 0: no limit).
  bool WaitSocket(int AHandle, bool AWrite, int AMSec);

  std::string FCAFile;
  std::string FCAData;
  // The settings the context was made for.
  std::string FContextCAFile;
  std::string FContextCAData;
  ssl_ctx_st* FContext = nullptr;
  ssl_st* FSSL = nullptr;
  bio_st* FBio = nullptr;
  TBioState FBioState;
  // Set after a fatal TLS error: no close_notify may follow one.
  bool FBroken = false;
  // A failure that Readable met while looking for data; the reads raise it.
  std::exception_ptr FPendingFailure;
  std::string FProtocolVersion;
  std::string FCipherName;
  std::string FCheckedHost;
  // Held by every call into the session: a Close from another thread first
  // shuts the socket down (waking a blocked call) and frees the session only
  // once that call has left it.
  std::mutex FSSLLock;
};
