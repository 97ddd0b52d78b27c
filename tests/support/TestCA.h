// A certificate authority made at test time, with the server certificates
// that the TLS tests need, written as PEM files into a temporary directory
// that goes with the object:
//
//   testca::TTestCA LCA;
//   LCA.CAFile()            the authority to trust
//   LCA.Good()              localhost, 127.0.0.1 and ::1, valid now
//   LCA.Expired()           the same names, expired yesterday
//   LCA.SelfSigned()        the same names, signed by its own key
//   LCA.WrongHost()         only wrong.example, valid now
//   LCA.UnknownIssuer()     the same names as Good, by an authority nobody trusts
//
// Keys are ECDSA P-256, made with the OpenSSL API (no program to run).
// Header-only: only the programs that link OpenSSL include it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace testca {

struct TCertFiles {
  std::string Cert;  // PEM certificate
  std::string Key;   // PEM private key
};

namespace detail {

struct TKeyFree {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TCertFree {
  void operator()(X509* P) const { X509_free(P); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

inline void Check(bool AOk, const char* AWhat) {
  if (!AOk) throw std::runtime_error(std::string("test CA: ") + AWhat + " failed");
}

inline TKey NewKey() {
  TKey LKey(EVP_EC_gen("P-256"));
  Check(LKey != nullptr, "EC key generation");
  return LKey;
}

inline void AddExtension(X509* ACert, X509* AIssuer, int ANid, const char* AValue) {
  X509V3_CTX LCtx;
  X509V3_set_ctx_nodb(&LCtx);
  X509V3_set_ctx(&LCtx, AIssuer, ACert, nullptr, nullptr, 0);
  X509_EXTENSION* LExt = X509V3_EXT_conf_nid(nullptr, &LCtx, ANid, AValue);
  Check(LExt != nullptr, AValue);
  X509_add_ext(ACert, LExt, -1);
  X509_EXTENSION_free(LExt);
}

// A certificate for AKey named ACommonName, valid from AFromDays to
// AToDays relative to now, signed by AIssuerKey as AIssuer (none: self-
// signed). ASubjectAltName empty: none; ACA: an authority.
inline TCert NewCert(EVP_PKEY* AKey, const std::string& ACommonName, long AFromDays, long AToDays,
                     const std::string& ASubjectAltName, bool ACA, X509* AIssuer, EVP_PKEY* AIssuerKey,
                     long ASerial) {
  TCert LCert(X509_new());
  Check(LCert != nullptr, "X509_new");
  X509* C = LCert.get();
  Check(X509_set_version(C, 2) == 1, "X509_set_version");
  ASN1_INTEGER_set(X509_get_serialNumber(C), ASerial);
  X509_gmtime_adj(X509_getm_notBefore(C), AFromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(C), AToDays * 86400L);
  Check(X509_set_pubkey(C, AKey) == 1, "X509_set_pubkey");
  X509_NAME* LName = X509_get_subject_name(C);
  X509_NAME_add_entry_by_txt(LName, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("exitwatch tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(LName, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(ACommonName.c_str()), -1, -1, 0);
  X509* LIssuer = AIssuer ? AIssuer : C;
  Check(X509_set_issuer_name(C, X509_get_subject_name(LIssuer)) == 1, "X509_set_issuer_name");
  if (ACA) {
    AddExtension(C, LIssuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(C, LIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(C, LIssuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(C, LIssuer, NID_key_usage, "critical,digitalSignature");
    AddExtension(C, LIssuer, NID_ext_key_usage, "serverAuth");
  }
  AddExtension(C, LIssuer, NID_subject_key_identifier, "hash");
  if (AIssuer) AddExtension(C, LIssuer, NID_authority_key_identifier, "keyid:always");
  if (!ASubjectAltName.empty()) AddExtension(C, LIssuer, NID_subject_alt_name, ASubjectAltName.c_str());
  Check(X509_sign(C, AIssuerKey ? AIssuerKey : AKey, EVP_sha256()) > 0, "X509_sign");
  return LCert;
}

inline void WritePem(const std::string& APath, X509* ACert, EVP_PKEY* AKey) {
  std::FILE* LFile = std::fopen(APath.c_str(), "w");
  Check(LFile != nullptr, APath.c_str());
  bool LOk = ACert ? PEM_write_X509(LFile, ACert) == 1
                   : PEM_write_PrivateKey(LFile, AKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  LOk = std::fclose(LFile) == 0 && LOk;
  Check(LOk, APath.c_str());
}

}  // namespace detail

// The names every server certificate but WrongHost carries.
inline constexpr char GoodNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

class TTestCA {
 public:
  TTestCA() {
    char LTemplate[] = "/tmp/exitwatch-ca.XXXXXX";
    if (!::mkdtemp(LTemplate)) throw std::runtime_error("test CA: mkdtemp failed");
    FDir = LTemplate;
    // Readable by the peers' users, which load the server files.
    ::chmod(FDir.c_str(), 0755);
    using namespace detail;
    TKey LCAKey = NewKey();
    TCert LCA = NewCert(LCAKey.get(), "exitwatch test CA", -1, 3650, "", true, nullptr, nullptr, 1);
    FCAFile = FDir + "/ca.pem";
    WritePem(FCAFile, LCA.get(), nullptr);

    FGood = Issue("good", "localhost", -1, 30, GoodNames, LCA.get(), LCAKey.get(), 2);
    FExpired = Issue("expired", "localhost", -30, -1, GoodNames, LCA.get(), LCAKey.get(), 3);
    FWrongHost = Issue("wronghost", "wrong.example", -1, 30, "DNS:wrong.example", LCA.get(), LCAKey.get(), 4);
    FSelfSigned = Issue("selfsigned", "localhost", -1, 30, GoodNames, nullptr, nullptr, 5);

    TKey LOtherKey = NewKey();
    TCert LOther =
        NewCert(LOtherKey.get(), "exitwatch untrusted CA", -1, 3650, "", true, nullptr, nullptr, 6);
    FUnknownIssuer = Issue("unknownissuer", "localhost", -1, 30, GoodNames, LOther.get(), LOtherKey.get(), 7);
  }
  ~TTestCA() {
    std::error_code LIgnored;
    std::filesystem::remove_all(FDir, LIgnored);
  }
  TTestCA(const TTestCA&) = delete;
  TTestCA& operator=(const TTestCA&) = delete;

  const std::string& Dir() const { return FDir; }
  const std::string& CAFile() const { return FCAFile; }
  const TCertFiles& Good() const { return FGood; }
  const TCertFiles& Expired() const { return FExpired; }
  const TCertFiles& SelfSigned() const { return FSelfSigned; }
  const TCertFiles& WrongHost() const { return FWrongHost; }
  const TCertFiles& UnknownIssuer() const { return FUnknownIssuer; }

 private:
  TCertFiles Issue(const std::string& AName, const std::string& ACommonName, long AFrom, long ATo,
                   const std::string& ANames, X509* AIssuer, EVP_PKEY* AIssuerKey, long ASerial) {
    using namespace detail;
    TKey LKey = NewKey();
    TCert LCert = NewCert(LKey.get(), ACommonName, AFrom, ATo, ANames, false, AIssuer, AIssuerKey, ASerial);
    TCertFiles LFiles{FDir + "/" + AName + ".pem", FDir + "/" + AName + ".key"};
    WritePem(LFiles.Cert, LCert.get(), nullptr);
    WritePem(LFiles.Key, nullptr, LKey.get());
    ::chmod(LFiles.Key.c_str(), 0644);
    return LFiles;
  }

  std::string FDir;
  std::string FCAFile;
  TCertFiles FGood, FExpired, FSelfSigned, FWrongHost, FUnknownIssuer;
};

}  // namespace testca
