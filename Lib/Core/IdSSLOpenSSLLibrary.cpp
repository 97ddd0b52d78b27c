// The OpenSSL functions that the TLS handler calls, each one a stand-in of
// the same name that forwards to the library's own, which is opened on the
// first call: a window that never makes an https request does not pay for
// libssl and libcrypto (their relocations and start-up make up most of
// their resident pages) at its start. The programs are therefore not linked
// against OpenSSL; a program that is (a test's own TLS server) gets the
// library's functions through these stand-ins, which changes nothing.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <string>

#include "IdGlobal.h"
#include "IdResourceStringsCore.h"
#include "IdSSLOpenSSL.h"

namespace {

// The libssl of the headers built against.
std::string LibraryName() {
  // The major number ties the library opened at run time to the headers whose types and macros the
  // callers were compiled with. With headers of major 3 the name is "libssl.so.3".
  return "libssl.so." + std::to_string(OPENSSL_VERSION_MAJOR);
}

// Serves both a library that does not open and a symbol that is not found; the loader's own text
// in the message tells which it was. It must run right after the failed dlopen or dlsym, because
// dlerror reports the latest failure and a further loader call could replace it.
[[noreturn]] void RaiseNotLoaded() {
  const char* LReason = ::dlerror();
  // dlerror may return null, from which no string can be built, so an empty text stands in for it.
  throw EIdSSLSetupError(FormatArgs(RSSSLLibraryNotLoaded, LibraryName(), LReason ? LReason : ""));
}

// libssl, which brings libcrypto as its dependency; a symbol is looked up
// in both. Opened once, never closed.
void* Library() {
  // The initialisation of a function-local static runs once even when several threads arrive
  // together; the others wait for it. When the lambda throws, the static stays uninitialised, so a
  // failure is not remembered and the next call tries to open the library again.
  static void* const LHandle = [] {
    // RTLD_NOW resolves the library's function references here, so one that cannot be resolved
    // fails as a setup error instead of ending the program in the middle of a handshake.
    // RTLD_LOCAL keeps the library's names from resolving references in objects loaded later.
    void* LOpened = ::dlopen(LibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!LOpened) RaiseNotLoaded();
    return LOpened;
  }();
  return LHandle;
}

// TFunction cannot be deduced and is named by each caller as decltype of the header's declaration.
// Nothing checks it against the text in AName, so the two must name the same function: a mismatch
// compiles and then calls through a wrong signature.
template <class TFunction>
TFunction Symbol(const char* AName) {
  void* LSymbol = ::dlsym(Library(), AName);
  if (!LSymbol) RaiseNotLoaded();
  // The cast from an object pointer to a function pointer is only conditionally supported by C++,
  // but POSIX relies on it for dlsym.
  return reinterpret_cast<TFunction>(LSymbol);
}

}  // namespace

extern "C" {

void BIO_clear_flags(BIO* a0, int a1) {
  static const auto LFunction = Symbol<decltype(&::BIO_clear_flags)>("BIO_clear_flags");
  LFunction(a0, a1);
}

int BIO_free(BIO* a0) {
  static const auto LFunction = Symbol<decltype(&::BIO_free)>("BIO_free");
  return LFunction(a0);
}

void* BIO_get_data(BIO* a0) {
  static const auto LFunction = Symbol<decltype(&::BIO_get_data)>("BIO_get_data");
  return LFunction(a0);
}

// Only the function's address is kept, not its result: each call still draws a new index from the
// library.
int BIO_get_new_index(void) {
  static const auto LFunction = Symbol<decltype(&::BIO_get_new_index)>("BIO_get_new_index");
  return LFunction();
}

void BIO_meth_free(BIO_METHOD* a0) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_free)>("BIO_meth_free");
  LFunction(a0);
}

BIO_METHOD* BIO_meth_new(int a0, const char* a1) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_new)>("BIO_meth_new");
  return LFunction(a0, a1);
}

int BIO_meth_set_create(BIO_METHOD* a0, int (*a1)(BIO*)) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_set_create)>("BIO_meth_set_create");
  return LFunction(a0, a1);
}

// The callback goes to the library as a plain pointer, so the library later calls it directly,
// without passing through this file.
int BIO_meth_set_ctrl(BIO_METHOD* a0, long (*a1)(BIO*, int, long, void*)) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_set_ctrl)>("BIO_meth_set_ctrl");
  return LFunction(a0, a1);
}

int BIO_meth_set_destroy(BIO_METHOD* a0, int (*a1)(BIO*)) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_set_destroy)>("BIO_meth_set_destroy");
  return LFunction(a0, a1);
}

int BIO_meth_set_read_ex(BIO_METHOD* a0, int (*a1)(BIO*, char*, size_t, size_t*)) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_set_read_ex)>("BIO_meth_set_read_ex");
  return LFunction(a0, a1);
}

int BIO_meth_set_write_ex(BIO_METHOD* a0, int (*a1)(BIO*, const char*, size_t, size_t*)) {
  static const auto LFunction = Symbol<decltype(&::BIO_meth_set_write_ex)>("BIO_meth_set_write_ex");
  return LFunction(a0, a1);
}

BIO* BIO_new(const BIO_METHOD* a0) {
  static const auto LFunction = Symbol<decltype(&::BIO_new)>("BIO_new");
  return LFunction(a0);
}

// The memory BIO reads from a0 in place, so the buffer must outlive it. A negative a1 means that
// a0 ends at its zero byte.
BIO* BIO_new_mem_buf(const void* a0, int a1) {
  static const auto LFunction = Symbol<decltype(&::BIO_new_mem_buf)>("BIO_new_mem_buf");
  return LFunction(a0, a1);
}

void BIO_set_data(BIO* a0, void* a1) {
  static const auto LFunction = Symbol<decltype(&::BIO_set_data)>("BIO_set_data");
  LFunction(a0, a1);
}

// The macros BIO_set_retry_read and BIO_set_retry_write expand to this call, which is why it is
// needed even where only they are written.
void BIO_set_flags(BIO* a0, int a1) {
  static const auto LFunction = Symbol<decltype(&::BIO_set_flags)>("BIO_set_flags");
  LFunction(a0, a1);
}

void BIO_set_init(BIO* a0, int a1) {
  static const auto LFunction = Symbol<decltype(&::BIO_set_init)>("BIO_set_init");
  LFunction(a0, a1);
}

// The error queue belongs to the calling thread. SSL_get_error looks into it, so an old entry left
// there can make a later, unrelated result look like a failure.
void ERR_clear_error(void) {
  static const auto LFunction = Symbol<decltype(&::ERR_clear_error)>("ERR_clear_error");
  LFunction();
}

void ERR_error_string_n(unsigned long a0, char* a1, size_t a2) {
  static const auto LFunction = Symbol<decltype(&::ERR_error_string_n)>("ERR_error_string_n");
  LFunction(a0, a1, a2);
}

unsigned long ERR_get_error(void) {
  static const auto LFunction = Symbol<decltype(&::ERR_get_error)>("ERR_get_error");
  return LFunction();
}

// The macro ERR_raise expands to ERR_new, ERR_set_debug and ERR_set_error in this order: the first
// opens the record that the other two fill.
void ERR_new(void) {
  static const auto LFunction = Symbol<decltype(&::ERR_new)>("ERR_new");
  LFunction();
}

// Leaves the entry in the queue, while ERR_get_error takes it out.
unsigned long ERR_peek_error(void) {
  static const auto LFunction = Symbol<decltype(&::ERR_peek_error)>("ERR_peek_error");
  return LFunction();
}

const char* ERR_reason_error_string(unsigned long a0) {
  static const auto LFunction = Symbol<decltype(&::ERR_reason_error_string)>("ERR_reason_error_string");
  return LFunction(a0);
}

void ERR_set_debug(const char* a0, int a1, const char* a2) {
  static const auto LFunction = Symbol<decltype(&::ERR_set_debug)>("ERR_set_debug");
  LFunction(a0, a1, a2);
}

void ERR_set_error(int a0, int a1, const char* a2, ...) {
  // A variable argument list cannot be passed on to another "..." function, so this one forwards
  // to ERR_vset_error, which takes a va_list. The lookup stands before va_start, so when it throws
  // no list has been started.
  static const auto LFunction = Symbol<decltype(&::ERR_vset_error)>("ERR_vset_error");
  va_list LArgs;
  va_start(LArgs, a2);
  LFunction(a0, a1, a2, LArgs);
  va_end(LArgs);
}

// The typed macros such as sk_X509_INFO_num expand to the OPENSSL_sk functions. A null stack gives
// -1, so a loop from 0 up to the count does not run.
int OPENSSL_sk_num(const OPENSSL_STACK* a0) {
  static const auto LFunction = Symbol<decltype(&::OPENSSL_sk_num)>("OPENSSL_sk_num");
  return LFunction(a0);
}

void OPENSSL_sk_pop_free(OPENSSL_STACK* a0, void (*a1)(void*)) {
  static const auto LFunction = Symbol<decltype(&::OPENSSL_sk_pop_free)>("OPENSSL_sk_pop_free");
  LFunction(a0, a1);
}

void* OPENSSL_sk_value(const OPENSSL_STACK* a0, int a1) {
  static const auto LFunction = Symbol<decltype(&::OPENSSL_sk_value)>("OPENSSL_sk_value");
  return LFunction(a0, a1);
}

STACK_OF(X509_INFO) *
    PEM_X509_INFO_read_bio(BIO* a0, STACK_OF(X509_INFO) * a1, pem_password_cb* a2, void* a3) {
  static const auto LFunction = Symbol<decltype(&::PEM_X509_INFO_read_bio)>("PEM_X509_INFO_read_bio");
  return LFunction(a0, a1, a2, a3);
}

const char* SSL_CIPHER_get_name(const SSL_CIPHER* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_CIPHER_get_name)>("SSL_CIPHER_get_name");
  return LFunction(a0);
}

// Macros such as SSL_CTX_set_min_proto_version expand to this call; a1 selects the command and
// with it the meaning of a2, a3 and the result.
long SSL_CTX_ctrl(SSL_CTX* a0, int a1, long a2, void* a3) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_ctrl)>("SSL_CTX_ctrl");
  return LFunction(a0, a1, a2, a3);
}

void SSL_CTX_free(SSL_CTX* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_free)>("SSL_CTX_free");
  LFunction(a0);
}

// The store still belongs to the context and must not be freed by the caller.
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_get_cert_store)>("SSL_CTX_get_cert_store");
  return LFunction(a0);
}

int SSL_CTX_load_verify_file(SSL_CTX* a0, const char* a1) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_load_verify_file)>("SSL_CTX_load_verify_file");
  return LFunction(a0, a1);
}

SSL_CTX* SSL_CTX_new(const SSL_METHOD* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_new)>("SSL_CTX_new");
  return LFunction(a0);
}

void SSL_CTX_set_default_read_buffer_len(SSL_CTX* a0, size_t a1) {
  static const auto LFunction =
      Symbol<decltype(&::SSL_CTX_set_default_read_buffer_len)>("SSL_CTX_set_default_read_buffer_len");
  LFunction(a0, a1);
}

int SSL_CTX_set_default_verify_paths(SSL_CTX* a0) {
  static const auto LFunction =
      Symbol<decltype(&::SSL_CTX_set_default_verify_paths)>("SSL_CTX_set_default_verify_paths");
  return LFunction(a0);
}

uint64_t SSL_CTX_set_options(SSL_CTX* a0, uint64_t a1) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_set_options)>("SSL_CTX_set_options");
  return LFunction(a0, a1);
}

void SSL_CTX_set_verify(SSL_CTX* a0, int a1, SSL_verify_cb a2) {
  static const auto LFunction = Symbol<decltype(&::SSL_CTX_set_verify)>("SSL_CTX_set_verify");
  LFunction(a0, a1, a2);
}

int SSL_connect(SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_connect)>("SSL_connect");
  return LFunction(a0);
}

// SSL_set_tlsext_host_name, which sets the SNI name, is a macro over this call.
long SSL_ctrl(SSL* a0, int a1, long a2, void* a3) {
  static const auto LFunction = Symbol<decltype(&::SSL_ctrl)>("SSL_ctrl");
  return LFunction(a0, a1, a2, a3);
}

void SSL_free(SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_free)>("SSL_free");
  LFunction(a0);
}

X509_VERIFY_PARAM* SSL_get0_param(SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_get0_param)>("SSL_get0_param");
  return LFunction(a0);
}

// The certificate is borrowed from the session, without a reference of its own, and is null when
// the peer sent none.
X509* SSL_get0_peer_certificate(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_get0_peer_certificate)>("SSL_get0_peer_certificate");
  return LFunction(a0);
}

const SSL_CIPHER* SSL_get_current_cipher(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_get_current_cipher)>("SSL_get_current_cipher");
  return LFunction(a0);
}

// a1 must be the result of the call just made on the same session and thread, with no other
// OpenSSL call between; the first-use lookup here leaves OpenSSL's error queue alone.
int SSL_get_error(const SSL* a0, int a1) {
  static const auto LFunction = Symbol<decltype(&::SSL_get_error)>("SSL_get_error");
  return LFunction(a0, a1);
}

// A bit mask: 1 for close_notify sent, 2 for received, so 3 means both.
int SSL_get_shutdown(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_get_shutdown)>("SSL_get_shutdown");
  return LFunction(a0);
}

// Also reports success when the peer presented no certificate, so it proves something only
// together with SSL_get0_peer_certificate.
long SSL_get_verify_result(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_get_verify_result)>("SSL_get_verify_result");
  return LFunction(a0);
}

const char* SSL_get_version(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_get_version)>("SSL_get_version");
  return LFunction(a0);
}

// Counts bytes not yet decrypted too, whereas SSL_pending gives only decrypted ones; a true result
// therefore does not promise application data.
int SSL_has_pending(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_has_pending)>("SSL_has_pending");
  return LFunction(a0);
}

SSL* SSL_new(SSL_CTX* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_new)>("SSL_new");
  return LFunction(a0);
}

int SSL_peek_ex(SSL* a0, void* a1, size_t a2, size_t* a3) {
  static const auto LFunction = Symbol<decltype(&::SSL_peek_ex)>("SSL_peek_ex");
  return LFunction(a0, a1, a2, a3);
}

int SSL_pending(const SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_pending)>("SSL_pending");
  return LFunction(a0);
}

int SSL_read_ex(SSL* a0, void* a1, size_t a2, size_t* a3) {
  static const auto LFunction = Symbol<decltype(&::SSL_read_ex)>("SSL_read_ex");
  return LFunction(a0, a1, a2, a3);
}

int SSL_set1_host(SSL* a0, const char* a1) {
  static const auto LFunction = Symbol<decltype(&::SSL_set1_host)>("SSL_set1_host");
  return LFunction(a0, a1);
}

// The session takes over the BIO and SSL_free releases it; the same BIO given for both directions
// uses up one reference.
void SSL_set_bio(SSL* a0, BIO* a1, BIO* a2) {
  static const auto LFunction = Symbol<decltype(&::SSL_set_bio)>("SSL_set_bio");
  LFunction(a0, a1, a2);
}

void SSL_set_connect_state(SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_set_connect_state)>("SSL_set_connect_state");
  LFunction(a0);
}

void SSL_set_hostflags(SSL* a0, unsigned int a1) {
  static const auto LFunction = Symbol<decltype(&::SSL_set_hostflags)>("SSL_set_hostflags");
  LFunction(a0, a1);
}

// A result of 0 is no failure: close_notify went out and the peer's has not come yet.
int SSL_shutdown(SSL* a0) {
  static const auto LFunction = Symbol<decltype(&::SSL_shutdown)>("SSL_shutdown");
  return LFunction(a0);
}

int SSL_write_ex(SSL* a0, const void* a1, size_t a2, size_t* a3) {
  static const auto LFunction = Symbol<decltype(&::SSL_write_ex)>("SSL_write_ex");
  return LFunction(a0, a1, a2, a3);
}

const SSL_METHOD* TLS_client_method(void) {
  static const auto LFunction = Symbol<decltype(&::TLS_client_method)>("TLS_client_method");
  return LFunction();
}

void X509_INFO_free(X509_INFO* a0) {
  static const auto LFunction = Symbol<decltype(&::X509_INFO_free)>("X509_INFO_free");
  LFunction(a0);
}

// The store takes its own reference, so the X509_INFO that held the certificate can be freed
// afterwards.
int X509_STORE_add_cert(X509_STORE* a0, X509* a1) {
  static const auto LFunction = Symbol<decltype(&::X509_STORE_add_cert)>("X509_STORE_add_cert");
  return LFunction(a0, a1);
}

int X509_STORE_add_crl(X509_STORE* a0, X509_CRL* a1) {
  static const auto LFunction = Symbol<decltype(&::X509_STORE_add_crl)>("X509_STORE_add_crl");
  return LFunction(a0, a1);
}

// Returns 0 for text that is not an IP address.
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* a0, const char* a1) {
  static const auto LFunction =
      Symbol<decltype(&::X509_VERIFY_PARAM_set1_ip_asc)>("X509_VERIFY_PARAM_set1_ip_asc");
  return LFunction(a0, a1);
}

const char* X509_verify_cert_error_string(long a0) {
  static const auto LFunction =
      Symbol<decltype(&::X509_verify_cert_error_string)>("X509_verify_cert_error_string");
  return LFunction(a0);
}

}  // extern "C"
