#include "IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "IdResourceStringsCore.h"

namespace {

// OpenSSL's buffer for incoming records. With reading ahead one receive can
// bring several records, so a bulk read costs few system calls; a much
// larger buffer cost more processor time than it saved (measured with
// bench/http_bench over 200 MiB: 1 MiB about twice the user time of 64 KiB).
constexpr std::size_t IdSSLReadBufferLength = 64 * 1024;

using TState = TIdSSLIOHandlerSocketOpenSSL::TBioState;

// ---- the socket BIO
// Our own instead of OpenSSL's socket BIO: sends must not raise SIGPIPE
// (MSG_NOSIGNAL), an interrupted call is made again, the descriptor is the
// one the handler's lease holds at the moment, and whether a receive waits
// is the handler's choice per call.

// Waits without limit for AEvents on the state's socket; a failure of the
// wait is kept as the BIO's error, since nothing may be thrown through
// OpenSSL.
bool BioWait(TState* AState, short AEvents) {
  try {
    WaitForSocket(AState->FHandle, AEvents, IdTimeoutInfinite);
    return true;
  } catch (const EIdSocketError& E) {
    AState->FError = E.GetLastError();
    return false;
  }
}

int BioWrite(BIO* ABio, const char* AData, size_t ALength, size_t* VWritten) {
  auto* LState = static_cast<TState*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  while (true) {
    const ssize_t LSent = ::send(LState->FHandle, AData, ALength, MSG_NOSIGNAL);
    if (LSent >= 0) {
      *VWritten = static_cast<size_t>(LSent);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (LState->FDontWait) {
        BIO_set_retry_write(ABio);
        return 0;
      }
      if (!BioWait(LState, POLLOUT)) return 0;
      continue;
    }
    LState->FError = errno;
    return 0;
  }
}

int BioRead(BIO* ABio, char* AData, size_t ALength, size_t* VRead) {
  auto* LState = static_cast<TState*>(BIO_get_data(ABio));
  BIO_clear_retry_flags(ABio);
  if (LState->FEarlyUsed < LState->FEarly.size()) {
    const size_t LCount = std::min(ALength, LState->FEarly.size() - LState->FEarlyUsed);
    std::memcpy(AData, LState->FEarly.data() + LState->FEarlyUsed, LCount);
    LState->FEarlyUsed += LCount;
    if (LState->FEarlyUsed == LState->FEarly.size()) {
      LState->FEarly = TIdBytes();
      LState->FEarlyUsed = 0;
    }
    *VRead = LCount;
    return 1;
  }
  const int LFlags = MSG_NOSIGNAL | (LState->FDontWait ? MSG_DONTWAIT : 0);
  while (true) {
    const ssize_t LGot = ::recv(LState->FHandle, AData, ALength, LFlags);
    if (LGot > 0) {
      *VRead = static_cast<size_t>(LGot);
      return 1;
    }
    if (LGot == 0) {
      LState->FEof = true;
      *VRead = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (LState->FDontWait) {
        BIO_set_retry_read(ABio);
        return 0;
      }
      // A socket switched to non-blocking mode by someone else.
      if (!BioWait(LState, POLLIN)) return 0;
      continue;
    }
    LState->FError = errno;
    return 0;
  }
}

long BioCtrl(BIO* ABio, int ACommand, long /*ANumber*/, void* /*APointer*/) {
  auto* LState = static_cast<TState*>(BIO_get_data(ABio));
  switch (ACommand) {
    case BIO_CTRL_FLUSH:
      return 1;
    // What tells OpenSSL that a failed read was the end of the stream.
    case BIO_CTRL_EOF:
      return LState && LState->FEof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

int BioDestroy(BIO* /*ABio*/) {
  return 1;
}

class TBioMethod {
 public:
  TBioMethod() {
    FMethod =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "exitwatch socket");
    if (!FMethod) return;
    BIO_meth_set_write_ex(FMethod, BioWrite);
    BIO_meth_set_read_ex(FMethod, BioRead);
    BIO_meth_set_ctrl(FMethod, BioCtrl);
    BIO_meth_set_create(FMethod, BioCreate);
    BIO_meth_set_destroy(FMethod, BioDestroy);
  }
  ~TBioMethod() { BIO_meth_free(FMethod); }
  TBioMethod(const TBioMethod&) = delete;
  TBioMethod& operator=(const TBioMethod&) = delete;
  const BIO_METHOD* Get() const { return FMethod; }

 private:
  BIO_METHOD* FMethod = nullptr;
};

const BIO_METHOD* SocketBioMethod() {
  static const TBioMethod LMethod;
  return LMethod.Get();
}

// ---- error texts

// The reasons in the thread's OpenSSL error queue, oldest first, joined by
// "; "; the queue is emptied.
std::string TakeErrorQueue() {
  std::string LResult;
  while (const unsigned long LCode = ERR_get_error()) {
    // "system lib" only says that the errno before it came from a system
    // call.
    if (!ERR_SYSTEM_ERROR(LCode) && ERR_GET_REASON(LCode) == ERR_R_SYS_LIB) continue;
    const char* LReason = ERR_reason_error_string(LCode);
    std::string LText;
    if (ERR_SYSTEM_ERROR(LCode)) {
      // A system call's failure: its errno.
      LText = std::strerror(static_cast<int>(ERR_GET_REASON(LCode)));
    } else if (LReason) {
      LText = LReason;
    } else {
      char LBuf[256];
      ERR_error_string_n(LCode, LBuf, sizeof LBuf);
      LText = LBuf;
    }
    if (LResult.find(LText) != std::string::npos) continue;
    if (!LResult.empty()) LResult += "; ";
    LResult += LText;
  }
  return LResult;
}

bool IsUnexpectedEof(unsigned long ACode) {
  return ERR_GET_LIB(ACode) == ERR_LIB_SSL && ERR_GET_REASON(ACode) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// ---- the descriptor

// The socket handle's lease on its descriptor (see IdIOHandlerStack.cpp):
// while a call holds it, a close from another thread only shuts the socket
// down and the number cannot pass to another socket.
class TIdSocketHandleAccess final : public TIdSocketHandle {
 public:
  using TLease = TIdSocketHandle::TIOLease;
};
using TDescriptorLease = TIdSocketHandleAccess::TLease;

bool IsIPAddress(const std::string& AHost) {
  unsigned char LAddr[16];
  return ::inet_pton(AF_INET, AHost.c_str(), LAddr) == 1 || ::inet_pton(AF_INET6, AHost.c_str(), LAddr) == 1;
}

// Adds the certificates and CRLs of the PEM text APEM to the store of
// AContext, as SSL_CTX_load_verify_file does for those of a file; false,
// with the reasons in OpenSSL's error queue, when the text cannot be read
// or holds neither.
bool LoadCAData(SSL_CTX* AContext, const std::string& APEM) {
  if (APEM.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    ERR_raise(ERR_LIB_PEM, ERR_R_PASSED_INVALID_ARGUMENT);
    return false;
  }
  BIO* LBio = BIO_new_mem_buf(APEM.data(), static_cast<int>(APEM.size()));
  if (!LBio) return false;
  TScopeGuard LFreeBio([LBio] { BIO_free(LBio); });
  STACK_OF(X509_INFO)* LInfos = PEM_X509_INFO_read_bio(LBio, nullptr, nullptr, nullptr);
  if (!LInfos) return false;
  TScopeGuard LFreeInfos([LInfos] { sk_X509_INFO_pop_free(LInfos, X509_INFO_free); });
  X509_STORE* LStore = SSL_CTX_get_cert_store(AContext);
  int LCount = 0;
  for (int i = 0; i < sk_X509_INFO_num(LInfos); ++i) {
    const X509_INFO* LInfo = sk_X509_INFO_value(LInfos, i);
    if (LInfo->x509) {
      if (X509_STORE_add_cert(LStore, LInfo->x509) != 1) return false;
      ++LCount;
    }
    if (LInfo->crl) {
      if (X509_STORE_add_crl(LStore, LInfo->crl) != 1) return false;
      ++LCount;
    }
  }
  if (LCount == 0) {
    ERR_raise(ERR_LIB_X509, X509_R_NO_CERTIFICATE_OR_CRL_FOUND);
    return false;
  }
  return true;
}

// Both 0 and the default mean no limit, as for the handler's reads.
int EffectiveTimeout(int AReadTimeout) {
  return (AReadTimeout == IdTimeoutDefault || AReadTimeout == 0) ? IdTimeoutInfinite : AReadTimeout;
}

}  // namespace

// ------------------------------------------------------------ settings

void TIdSSLIOHandlerSocketOpenSSL::SetCAFile(const std::string& AValue) {
  FCAFile = AValue;
}

void TIdSSLIOHandlerSocketOpenSSL::SetCAData(const std::string& AValue) {
  FCAData = AValue;
}

std::string TIdSSLIOHandlerSocketOpenSSL::HostToCheck() const {
  std::string LHost;
  const std::string& LURI = GetURIToCheck();
  if (!LURI.empty()) {
    const size_t LScheme = LURI.find("://");
    std::string LAuthority = LScheme == std::string::npos ? LURI : LURI.substr(LScheme + 3);
    LAuthority = LAuthority.substr(0, LAuthority.find_first_of("/?#"));
    const size_t LAt = LAuthority.rfind('@');
    if (LAt != std::string::npos) LAuthority.erase(0, LAt + 1);
    if (!LAuthority.empty() && LAuthority[0] == '[') {
      LHost = LAuthority.substr(1, LAuthority.find(']') - 1);
    } else if (std::count(LAuthority.begin(), LAuthority.end(), ':') > 1) {
      // An IPv6 address without brackets has no port.
      LHost = LAuthority;
    } else {
      LHost = LAuthority.substr(0, LAuthority.find(':'));
    }
  }
  if (LHost.empty()) LHost = GetHost();
  if (LHost.size() > 2 && LHost.front() == '[' && LHost.back() == ']')
    LHost = LHost.substr(1, LHost.size() - 2);
  return LHost;
}

// ------------------------------------------------------------ the context

ssl_ctx_st* TIdSSLIOHandlerSocketOpenSSL::Context() {
  if (FContext && FContextCAFile == FCAFile && FContextCAData == FCAData) return FContext;
  FreeContext();
  ERR_clear_error();
  SSL_CTX* LContext = SSL_CTX_new(TLS_client_method());
  if (!LContext) throw EIdSSLSetupError(FormatArgs(RSSSLSetupFailed, TakeErrorQueue()));
  TScopeGuard LFree([LContext] { SSL_CTX_free(LContext); });
  if (SSL_CTX_set_min_proto_version(LContext, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(LContext, TLS1_3_VERSION) != 1)
    throw EIdSSLSetupError(FormatArgs(RSSSLSetupFailed, TakeErrorQueue()));
  SSL_CTX_set_options(LContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(LContext, SSL_VERIFY_PEER, nullptr);
  // Each connection makes a full handshake; nothing is kept for resumption.
  SSL_CTX_set_session_cache_mode(LContext, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(LContext, 1);
  SSL_CTX_set_default_read_buffer_len(LContext, IdSSLReadBufferLength);
  if (!FCAData.empty()) {
    if (!LoadCAData(LContext, FCAData)) {
      std::string LReason = TakeErrorQueue();
      if (LReason.empty()) LReason = RSSSLUnknownError;
      throw EIdSSLSetupError(FormatArgs(RSSSLCADataFailed, LReason));
    }
  } else if (FCAFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(LContext) != 1)
      throw EIdSSLSetupError(FormatArgs(RSSSLSetupFailed, TakeErrorQueue()));
  } else if (SSL_CTX_load_verify_file(LContext, FCAFile.c_str()) != 1) {
    std::string LReason = TakeErrorQueue();
    if (LReason.empty()) LReason = RSSSLUnknownError;
    throw EIdSSLSetupError(FormatArgs(RSSSLCAFileFailed, FCAFile, LReason));
  }
  LFree.Dismiss();
  FContext = LContext;
  FContextCAFile = FCAFile;
  FContextCAData = FCAData;
  return FContext;
}

void TIdSSLIOHandlerSocketOpenSSL::FreeContext() {
  SSL_CTX_free(FContext);
  FContext = nullptr;
  FContextCAFile.clear();
  FContextCAData.clear();
}

// ------------------------------------------------------------ the session

bool TIdSSLIOHandlerSocketOpenSSL::WaitSocket(int AHandle, bool AWrite, int AMSec) {
  if (AHandle < 0) return true;  // the next call reports the closed socket
  return WaitForSocket(AHandle, static_cast<short>(AWrite ? POLLOUT : POLLIN), AMSec) != 0;
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseSSLFailure(int AError, const char* AFormat,
                                                   const std::string* AHost) {
  FBroken = true;
  const int LSocketError = FBioState.FError;
  FBioState.FError = 0;
  const unsigned long LFirst = ERR_peek_error();
  if (IsUnexpectedEof(LFirst) || (AError == SSL_ERROR_SYSCALL && LSocketError == 0 && FBioState.FEof)) {
    // During the handshake this is a refusal like any other; afterwards it
    // is a possible truncation.
    if (!AHost) {
      ERR_clear_error();
      throw EIdSSLUnexpectedEOF(RSSSLUnexpectedEOF);
    }
  }
  if (LSocketError != 0) {
    // The transport's own failure (a reset, ...), as the plain handler
    // reports it.
    ERR_clear_error();
    GStack->RaiseSocketError(LSocketError == EPIPE ? ECONNRESET : LSocketError);
  }
  std::string LReason = TakeErrorQueue();
  if (LReason.empty()) LReason = RSSSLUnknownError;
  if (AHost) throw EIdSSLProtocolError(FormatArgs(AFormat, *AHost, LReason));
  throw EIdSSLProtocolError(FormatArgs(AFormat, LReason));
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
  if (!BindingAllocated()) throw EIdNotConnected(RSNotConnected);
  // Whatever fails below leaves no half-made session and no open socket.
  TScopeGuard LCloseOnFailure([this] {
    // The failure of the handshake is the news, not one of the close.
    try {
      Close();
    } catch (const std::exception&) {
    }
  });
  {
    std::lock_guard<std::mutex> LGuard(FSSLLock);
    FreeSSL(false);
  }
  const std::string LHost = HostToCheck();
  if (LHost.empty()) throw EIdSSLSetupError(RSSSLNoHostToCheck);
  SSL_CTX* LContext = Context();

  std::lock_guard<std::mutex> LGuard(FSSLLock);
  ERR_clear_error();
  FBioState = TBioState();
  // What came after a proxy's reply in the same receive is the start of the
  // server's stream: TLS reads it first, and the buffer lets it go, so that
  // no reader takes it for decrypted data.
  if (FInputBuffer->GetSize() > 0) FInputBuffer->ExtractToBytes(FBioState.FEarly, -1, false);
  FBroken = false;
  FPendingFailure = nullptr;
  FSSL = SSL_new(LContext);
  if (!FSSL) throw EIdSSLSetupError(FormatArgs(RSSSLSetupFailed, TakeErrorQueue()));
  FBio = BIO_new(SocketBioMethod());
  if (!FBio) throw EIdSSLSetupError(FormatArgs(RSSSLSetupFailed, TakeErrorQueue()));
  BIO_set_data(FBio, &FBioState);
  SSL_set_bio(FSSL, FBio, FBio);
  SSL_set_connect_state(FSSL);

  bool LOk;
  if (IsIPAddress(LHost)) {
    // No SNI for an address; the certificate must list it as an IP entry.
    LOk = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSSL), LHost.c_str()) == 1;
  } else {
    SSL_set_hostflags(FSSL, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    LOk = SSL_set_tlsext_host_name(FSSL, LHost.c_str()) == 1 && SSL_set1_host(FSSL, LHost.c_str()) == 1;
  }
  if (!LOk) throw EIdSSLSetupError(FormatArgs(RSSSLSetupFailed, TakeErrorQueue()));

  const int LTimeout = EffectiveTimeout(GetReadTimeout());
  TDescriptorLease LLease(FBinding);
  FBioState.FHandle = LLease.Handle();
  // The handshake waits here, not in the receive, so that ReadTimeout
  // bounds each wait for the server.
  FBioState.FDontWait = true;
  while (true) {
    ERR_clear_error();
    const int LResult = SSL_connect(FSSL);
    if (LResult == 1) break;
    const int LError = SSL_get_error(FSSL, LResult);
    if (LError == SSL_ERROR_WANT_READ || LError == SSL_ERROR_WANT_WRITE) {
      bool LByDeadline = false;
      int LWait = 0;
      try {
        LWait = DeadlineWait(LTimeout, LByDeadline);
      } catch (...) {
        FBroken = true;
        throw;
      }
      if (!WaitSocket(FBioState.FHandle, LError == SSL_ERROR_WANT_WRITE, LWait)) {
        FBroken = true;
        if (LByDeadline) RaiseDeadlinePassed();
        throw EIdReadTimeout(RSReadTimeout);
      }
      continue;
    }
    const long LVerify = SSL_get_verify_result(FSSL);
    if (LVerify != X509_V_OK) {
      FBroken = true;
      ERR_clear_error();
      throw EIdSSLCertificateRefused(
          FormatArgs(RSSSLCertificateRefused, LHost, X509_verify_cert_error_string(LVerify)), LVerify);
    }
    RaiseSSLFailure(LError, RSSSLHandshakeFailed, &LHost);
  }
  FBioState.FDontWait = false;
  // With SSL_VERIFY_PEER a failed check ends the handshake; a session
  // without a certificate or with a check result other than success must
  // still never carry data.
  if (!SSL_get0_peer_certificate(FSSL)) throw EIdSSLProtocolError(FormatArgs(RSSSLNoPeerCertificate, LHost));
  const long LVerify = SSL_get_verify_result(FSSL);
  if (LVerify != X509_V_OK)
    throw EIdSSLCertificateRefused(
        FormatArgs(RSSSLCertificateRefused, LHost, X509_verify_cert_error_string(LVerify)), LVerify);
  FProtocolVersion = SSL_get_version(FSSL);
  FCipherName = SSL_get_cipher_name(FSSL);
  FCheckedHost = LHost;
  LCloseOnFailure.Dismiss();
}

void TIdSSLIOHandlerSocketOpenSSL::FreeSSL(bool ASendCloseNotify) {
  if (!FSSL) return;
  if (ASendCloseNotify && !FBroken && !(SSL_get_shutdown(FSSL) & SSL_SENT_SHUTDOWN) && BindingAllocated()) {
    TDescriptorLease LLease(FBinding);
    if (LLease.Handle() != Id_INVALID_SOCKET) {
      FBioState.FHandle = LLease.Handle();
      // A peer that reads nothing more must not hold the close up.
      FBioState.FDontWait = true;
      ERR_clear_error();
      SSL_shutdown(FSSL);
      ERR_clear_error();
    }
  }
  SSL_free(FSSL);  // frees the BIO too
  FSSL = nullptr;
  FBio = nullptr;
  FBioState = TBioState();
  FPendingFailure = nullptr;
  FBroken = false;
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  {
    std::unique_lock<std::mutex> LLock(FSSLLock, std::try_to_lock);
    if (LLock.owns_lock()) {
      FreeSSL(true);
    } else {
      // Another thread is inside the session: shutting the socket down
      // wakes it; the session and the socket go once that call has left.
      if (FBinding) {
        TDescriptorLease LLease(FBinding);
        if (LLease.Handle() != Id_INVALID_SOCKET) ::shutdown(LLease.Handle(), SHUT_RDWR);
      }
      LLock.lock();
      FreeSSL(false);
    }
  }
  TIdIOHandlerStack::Close();
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  // BeforeDestruction has closed (and so ended the session); this is for a
  // handler destroyed some other way.
  if (FSSL) SSL_free(FSSL);
  FSSL = nullptr;
  FreeContext();
}

// ------------------------------------------------------------ transfers

int TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSource(TIdBytes& VBuffer) {
  return ReadDataFromSourceInto(VBuffer.data(), static_cast<int>(VBuffer.size()));
}

int TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSourceInto(std::uint8_t* ADest, int ACount, bool ADontWait) {
  if (!FSSL) return TIdIOHandlerStack::ReadDataFromSourceInto(ADest, ACount, ADontWait);
  if (FPendingFailure) std::rethrow_exception(FPendingFailure);
  if (ACount <= 0) return 0;
  std::lock_guard<std::mutex> LGuard(FSSLLock);
  TDescriptorLease LLease(FBinding);
  FBioState.FHandle = LLease.Handle();
  FBioState.FDontWait = ADontWait;
  size_t LTotal = 0;
  while (LTotal < static_cast<size_t>(ACount)) {
    ERR_clear_error();
    size_t LGot = 0;
    if (SSL_read_ex(FSSL, ADest + LTotal, static_cast<size_t>(ACount) - LTotal, &LGot) == 1) {
      LTotal += LGot;
      // More records already inside OpenSSL are taken in the same call,
      // without waiting for the socket.
      if (!SSL_has_pending(FSSL)) break;
      FBioState.FDontWait = true;
      continue;
    }
    const int LError = SSL_get_error(FSSL, 0);
    if (LError == SSL_ERROR_ZERO_RETURN) break;  // close_notify: the end, like a graceful close
    if (LError == SSL_ERROR_WANT_READ || LError == SSL_ERROR_WANT_WRITE) {
      if (LTotal > 0) break;
      if (ADontWait) return IdReceiveNothingYet;
      WaitSocket(FBioState.FHandle, LError == SSL_ERROR_WANT_WRITE, IdTimeoutInfinite);
      continue;
    }
    if (LTotal == 0) RaiseSSLFailure(LError, RSSSLReadFailed);
    // The bytes before the failure are delivered first; the next read
    // raises it.
    try {
      RaiseSSLFailure(LError, RSSSLReadFailed);
    } catch (...) {
      FPendingFailure = std::current_exception();
    }
    break;
  }
  FBioState.FDontWait = false;
  return static_cast<int>(LTotal);
}

bool TIdSSLIOHandlerSocketOpenSSL::ReceiveWaitsForData(int ATimeout) {
  if (!FSSL) return TIdIOHandlerStack::ReceiveWaitsForData(ATimeout);
  return ATimeout <= 0 && BindingAllocated();
}

int TIdSSLIOHandlerSocketOpenSSL::WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) {
  if (!FSSL) return TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
  if (ALength <= 0) return 0;
  std::lock_guard<std::mutex> LGuard(FSSLLock);
  TDescriptorLease LLease(FBinding);
  FBioState.FHandle = LLease.Handle();
  // Under a deadline the socket's own send must not block past it: the
  // waits for room are made here, each bounded by the time left.
  FBioState.FDontWait = GetDeadline() != 0;
  TScopeGuard LBlocking([this] { FBioState.FDontWait = false; });
  while (true) {
    ERR_clear_error();
    size_t LWritten = 0;
    if (SSL_write_ex(FSSL, ABuffer.data() + AOffset, static_cast<size_t>(ALength), &LWritten) == 1)
      return static_cast<int>(LWritten);
    const int LError = SSL_get_error(FSSL, 0);
    if (LError == SSL_ERROR_WANT_READ || LError == SSL_ERROR_WANT_WRITE) {
      bool LByDeadline = false;
      if (!WaitSocket(FBioState.FHandle, LError == SSL_ERROR_WANT_WRITE,
                      DeadlineWait(IdTimeoutInfinite, LByDeadline)))
        RaiseDeadlinePassed();
      continue;
    }
    RaiseSSLFailure(LError, RSSSLWriteFailed);
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::Readable(int AMSec) {
  if (!FSSL) return TIdIOHandlerStack::Readable(AMSec);
  if (FPendingFailure) return true;
  std::lock_guard<std::mutex> LGuard(FSSLLock);
  if (SSL_pending(FSSL) > 0) return true;
  TDescriptorLease LLease(FBinding);
  if (LLease.Handle() == Id_INVALID_SOCKET) RaiseConnClosedGracefully();
  FBioState.FHandle = LLease.Handle();
  if (AMSec == IdTimeoutDefault) AMSec = IdTimeoutInfinite;
  const std::uint64_t LDeadline = Ticks64() + static_cast<std::uint64_t>(std::max(AMSec, 0));
  // A readable socket may bring only records without data (a TLS 1.3
  // session ticket), and buffered records may hold data while the socket is
  // idle: only OpenSSL can tell, so ask it without waiting, and wait on the
  // socket only when it wants more.
  while (true) {
    FBioState.FDontWait = true;
    ERR_clear_error();
    std::uint8_t LByte;
    size_t LGot = 0;
    const int LResult = SSL_peek_ex(FSSL, &LByte, 1, &LGot);
    FBioState.FDontWait = false;
    if (LResult == 1) return true;
    const int LError = SSL_get_error(FSSL, 0);
    if (LError == SSL_ERROR_ZERO_RETURN) return true;  // the read reports the close
    if (LError != SSL_ERROR_WANT_READ && LError != SSL_ERROR_WANT_WRITE) {
      try {
        RaiseSSLFailure(LError, RSSSLReadFailed);
      } catch (...) {
        FPendingFailure = std::current_exception();
      }
      return true;
    }
    const int LLeft = AMSec >= 0 ? TimeLeft(LDeadline) : IdTimeoutInfinite;
    if (!WaitSocket(FBioState.FHandle, LError == SSL_ERROR_WANT_WRITE, LLeft)) return false;
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::Connected() {
  if (!FSSL) return TIdSSLIOHandlerSocketBase::Connected();
  try {
    return TIdSSLIOHandlerSocketBase::Connected();
  } catch (const EIdSSLProtocolError&) {
    // A session that failed carries nothing more; a peer gone without
    // close_notify while nothing was being read has lost no data either.
    FClosedGracefully = true;
    Close();
    return !InputBufferIsEmpty();
  }
}
