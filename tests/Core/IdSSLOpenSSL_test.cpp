// The OpenSSL handler against an in-test TLS server on loopback, with
// certificates from a test CA made for the run: which certificates pass
// and why the others fail, SNI, old protocols, every read and write of the
// buffered handler over TLS (records buffered inside OpenSSL while the
// socket is idle, records without data), close_notify against a close
// without it, time-outs and signals, pass-through.
#include "IdSSLOpenSSL.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "IdResourceStringsCore.h"
#include "LoopbackServer.h"
#include "MessageOf.h"
#include "ReturnsWithin.h"
#include "SignalDuringWait.h"
#include "Streams.h"
#include "TLSTestServer.h"
#include "TestCA.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using THandlerPtr = TOwnedPtr<TIdSSLIOHandlerSocketOpenSSL>;

const testca::TTestCA& CA() {
  static const testca::TTestCA LCA;
  return LCA;
}

THandlerPtr NewHandler(std::uint16_t APort, const std::string& AURI = std::string()) {
  THandlerPtr LHandler(TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>());
  LHandler->SetHost("127.0.0.1");
  LHandler->SetPort(APort);
  LHandler->SetURIToCheck(AURI);
  LHandler->SetCAFile(CA().CAFile());
  LHandler->SetReadTimeout(10000);
  LHandler->SetPassThrough(false);
  return LHandler;
}

// The message of what ACall raised, "" when it raised nothing.
std::string ErrorOf(const std::function<void()>& ACall) {
  return MessageOf(ACall, "");
}

long long MsSince(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// The bytes of a pattern that shows every misplaced byte: byte I is a
// function of I that does not repeat every power of two.
std::string Pattern(size_t ASize) {
  std::string LData(ASize, '\0');
  for (size_t I = 0; I < ASize; ++I) LData[I] = static_cast<char>((I * 7 + I / 251) & 0xFF);
  return LData;
}

}  // namespace

// ------------------------------------------------------------ registration

TEST(OpenSSLRegistration, HttpsMakesTheOpenSSLHandlerAndPlainConnectionsStayPlain) {
  TOwnedPtr<TIdSSLIOHandlerSocketBase> LMade(MakeDefaultSSLIOHandler());
  ASSERT_NE(LMade, nullptr);
  EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(LMade.get()), nullptr);
  EXPECT_TRUE(LMade->GetPassThrough());
  EXPECT_TRUE(TIdIOHandler::DefaultClass() == IOHandlerClass<TIdIOHandlerStack>());
  TOwnedPtr<TIdIOHandler> LDefault(TIdIOHandler::MakeDefaultIOHandler());
  EXPECT_EQ(dynamic_cast<TIdSSLIOHandlerSocketBase*>(LDefault.get()), nullptr);
}

// ------------------------------------------------------------ the handshake

TEST(OpenSSLHandshake, TheCertificateMustChainToTheAuthorityAndNameTheHost) {
  struct TCase {
    const char* What;
    const testca::TCertFiles* Cert;
    std::string URI;      // the name to check ("" : Host, 127.0.0.1)
    bool SystemStore;     // no CA file: the system's store
    std::string Error;    // "" : success
    std::string Checked;  // the host checked
    bool SNI;             // whether a server name went out
  };
  const std::string LP = "https://localhost:1/";
  const std::vector<TCase> LCases = {
      {"name", &CA().Good(), "https://localhost:8443/x?y", false, "", "localhost", true},
      {"address from Host", &CA().Good(), "", false, "", "127.0.0.1", false},
      {"IPv6 address", &CA().Good(), "https://user@[::1]:8443/", false, "", "::1", false},
      {"name in upper case", &CA().Good(), "https://LOCALHOST/", false, "", "LOCALHOST", true},
      {"another address", &CA().Good(), "https://127.0.0.2/", false,
       "Certificate verification failed for 127.0.0.2: IP address mismatch", "", false},
      {"another name", &CA().Good(), "https://localhost.example/", false,
       "Certificate verification failed for localhost.example: hostname mismatch", "", true},
      {"wrong host, by name", &CA().WrongHost(), "https://localhost/", false,
       "Certificate verification failed for localhost: hostname mismatch", "", true},
      {"wrong host, by address", &CA().WrongHost(), "", false,
       "Certificate verification failed for 127.0.0.1: IP address mismatch", "", false},
      {"expired", &CA().Expired(), LP, false,
       "Certificate verification failed for localhost: certificate has expired", "", true},
      {"self-signed", &CA().SelfSigned(), LP, false,
       "Certificate verification failed for localhost: self-signed certificate", "", true},
      {"unknown authority", &CA().UnknownIssuer(), LP, false,
       "Certificate verification failed for localhost: unable to get local issuer certificate", "", true},
      // The test authority is not in the system's store.
      {"system store", &CA().Good(), LP, true,
       "Certificate verification failed for localhost: unable to get local issuer certificate", "", true},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TTLSTestServer LServer(*C.Cert, [](SSL* S, int, int) { TTLSTestServer::WriteAll(S, "ready\n"); });
    const std::uint16_t LPort = LServer.Start();
    THandlerPtr LHandler = NewHandler(LPort, C.URI);
    if (C.SystemStore) LHandler->SetCAFile("");
    const std::string LError = ErrorOf([&] { LHandler->Open(); });
    EXPECT_EQ(C.Error, LError);
    if (C.Error.empty()) {
      EXPECT_TRUE(LHandler->SSLActive());
      EXPECT_EQ("ready", LHandler->ReadLn());
      EXPECT_EQ(C.Checked, LHandler->GetCheckedHost());
      EXPECT_EQ("TLSv1.3", LHandler->GetSSLProtocolVersion());
      EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    } else {
      // A refused server gets nothing more: the connection is closed.
      EXPECT_FALSE(LHandler->SSLActive());
      EXPECT_FALSE(LHandler->BindingAllocated());
      EXPECT_FALSE(LHandler->GetOpened());
      LServer.Wait();
    }
    EXPECT_EQ(C.SNI, LServer.SentServerName());
    if (C.SNI) {
      std::string LExpected = C.URI.substr(8);
      LExpected = LExpected.substr(0, LExpected.find_first_of(":/"));
      EXPECT_EQ(LExpected, LServer.ServerName());
    }
  }
}

TEST(OpenSSLHandshake, OnlyTls12AndTls13AreSpoken) {
  struct TCase {
    int Max;
    std::string Version;  // "" : refused
  };
  for (const TCase& C : {TCase{TLS1_3_VERSION, "TLSv1.3"}, TCase{TLS1_2_VERSION, "TLSv1.2"},
                         TCase{TLS1_1_VERSION, ""}, TCase{TLS1_VERSION, ""}}) {
    SCOPED_TRACE(C.Max);
    TTLSTestServer::TOptions LOptions;
    LOptions.MinVersion = std::min(C.Max, TLS1_2_VERSION);
    LOptions.MaxVersion = C.Max;
    TTLSTestServer LServer(
        CA().Good(), [](SSL* S, int, int) { TTLSTestServer::WriteAll(S, "ok\n"); }, LOptions);
    THandlerPtr LHandler = NewHandler(LServer.Start());
    const std::string LError = ErrorOf([&] { LHandler->Open(); });
    if (C.Version.empty()) {
      EXPECT_EQ(0u, LError.rfind("TLS handshake with 127.0.0.1 failed: ", 0)) << LError;
      EXPECT_NE(std::string::npos, LError.find("protocol")) << LError;
      EXPECT_FALSE(LHandler->BindingAllocated());
    } else {
      EXPECT_EQ("", LError);
      EXPECT_EQ(C.Version, LHandler->GetSSLProtocolVersion());
      EXPECT_EQ("ok", LHandler->ReadLn());
    }
    LServer.Wait();
  }
}

TEST(OpenSSLHandshake, ASilentServerTimesOutAndAPlainOneIsRefused) {
  // Accepts, then says nothing.
  TTLSTestServer::TOptions LSilent;
  LSilent.Handshake = false;
  std::atomic<bool> LRelease{false};
  TTLSTestServer LServer(
      CA().Good(),
      [&](SSL*, int, int) {
        while (!LRelease) std::this_thread::sleep_for(10ms);
      },
      LSilent);
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->SetReadTimeout(300);
  std::string LError;
  const TClock::time_point LStart = TClock::now();
  EXPECT_TRUE(ReturnsWithin(5s, [&] { LError = ErrorOf([&] { LHandler->Open(); }); }));
  EXPECT_EQ(RSReadTimeout, LError);
  EXPECT_GE(MsSince(LStart), 280);
  EXPECT_FALSE(LHandler->BindingAllocated());
  LRelease = true;
  LServer.Wait();

  // A server that answers the hello in plain text is no TLS server.
  TLoopbackServer LPlain;
  LPlain.Receive(5).Send("HTTP/1.1 400 Bad Request\r\n\r\n").Close();
  THandlerPtr LToPlain = NewHandler(LPlain.Start());
  LError = ErrorOf([&] { LToPlain->Open(); });
  EXPECT_EQ(0u, LError.rfind("TLS handshake with 127.0.0.1 failed: ", 0)) << LError;
  EXPECT_NE(std::string::npos, LError.find("wrong version number")) << LError;
}

// The handler's deadline bounds the handshake and the session's reads, each
// of which has a time-out of its own far beyond it.
TEST(OpenSSLHandshake, TheHandlersDeadlineEndsAStalledHandshakeAndADrippedRead) {
  std::atomic<bool> LRelease{false};
  {
    TTLSTestServer::TOptions LSilent;
    LSilent.Handshake = false;
    TTLSTestServer LServer(
        CA().Good(),
        [&](SSL*, int, int) {
          while (!LRelease) std::this_thread::sleep_for(10ms);
        },
        LSilent);
    THandlerPtr LHandler = NewHandler(LServer.Start());
    const TClock::time_point LStart = TClock::now();
    LHandler->SetDeadline(Ticks64() + 1000);
    std::string LError;
    EXPECT_TRUE(ReturnsWithin(5s, [&] { LError = ErrorOf([&] { LHandler->Open(); }); }));
    EXPECT_EQ(LError, "The deadline for the whole exchange has passed.");
    EXPECT_GE(MsSince(LStart), 950);
    EXPECT_FALSE(LHandler->BindingAllocated());
    LRelease = true;
    LServer.Wait();
  }
  // A byte every 300 ms, one record each.
  TTLSTestServer LServer(CA().Good(), [&](SSL* ASSL, int, int) {
    for (int i = 0; i < 10 && !LRelease.load(); ++i) {
      SSL_write(ASSL, "d", 1);
      std::this_thread::sleep_for(300ms);
    }
  });
  LRelease = false;
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->Open();
  const TClock::time_point LStart = TClock::now();
  LHandler->SetDeadline(Ticks64() + 1000);
  std::string LError;
  EXPECT_TRUE(ReturnsWithin(5s, [&] {
    LError = ErrorOf([&] {
      TIdBytes LBytes;
      LHandler->ReadBytes(LBytes, 10);
    });
  }));
  EXPECT_EQ(LError, "The deadline for the whole exchange has passed.");
  EXPECT_GE(MsSince(LStart), 950);
  EXPECT_LE(MsSince(LStart), 2500);
  LRelease = true;
  LHandler->Close();
  LServer.Wait();
}

TEST(OpenSSLHandshake, ACAFileThatCannotBeReadIsReportedWithItsName) {
  TTLSTestServer LServer(CA().Good(), [](SSL*, int, int) {});
  THandlerPtr LHandler = NewHandler(LServer.Start());
  const std::string LMissing = CA().Dir() + "/missing.pem";
  LHandler->SetCAFile(LMissing);
  const std::string LError = ErrorOf([&] { LHandler->Open(); });
  EXPECT_EQ("Cannot load the CA file \"" + LMissing + "\": No such file or directory; no such file", LError);
  EXPECT_FALSE(LHandler->BindingAllocated());
  // A file that holds no certificate either.
  const std::string LEmpty = CA().Dir() + "/empty.pem";
  std::ofstream(LEmpty) << "no certificate here\n";
  LHandler->SetCAFile(LEmpty);
  EXPECT_EQ("Cannot load the CA file \"" + LEmpty + "\": no certificate or crl found",
            ErrorOf([&] { LHandler->Open(); }));
  LServer.Wait();
}

std::string FileText(const std::string& APath) {
  std::ifstream LIn(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(LIn), std::istreambuf_iterator<char>());
}

// APEM's certificate as a TRUSTED CERTIFICATE, the other PEM form of an
// authority.
std::string AsTrustedCertificate(const std::string& APEM) {
  BIO* LIn = BIO_new_mem_buf(APEM.data(), static_cast<int>(APEM.size()));
  X509* LCert = PEM_read_bio_X509(LIn, nullptr, nullptr, nullptr);
  BIO* LOut = BIO_new(BIO_s_mem());
  std::string LText;
  if (LCert && LOut && PEM_write_bio_X509_AUX(LOut, LCert) == 1) {
    char* LData = nullptr;
    const long LLength = BIO_get_mem_data(LOut, &LData);
    LText.assign(LData, static_cast<size_t>(LLength));
  }
  BIO_free(LOut);
  X509_free(LCert);
  BIO_free(LIn);
  return LText;
}

// Authorities given as text are what is trusted, instead of the CA file
// and the system's store: a caller that checked a file hands over the very
// bytes it checked.
TEST(OpenSSLHandshake, CACertificatesGivenAsTextAreTrustedInsteadOfTheFile) {
  const std::string LAuthority = FileText(CA().CAFile());
  const std::string LTrusted = AsTrustedCertificate(LAuthority);
  ASSERT_EQ(0u, LTrusted.rfind("-----BEGIN TRUSTED CERTIFICATE-----", 0)) << LTrusted;
  const std::string LMissing = CA().Dir() + "/missing.pem";
  const std::string LRefused =
      "Certificate verification failed for 127.0.0.1: unable to get local issuer certificate";
  struct TCase {
    const char* What;
    std::string Data;
    std::string File;
    std::string Error;  // "" : success
  };
  const std::vector<TCase> LCases = {
      {"the authority, the file missing", LAuthority, LMissing, ""},
      {"text around it, and twice", "a bundle\n" + LAuthority + "\n" + LAuthority, "", ""},
      {"as a trusted certificate", LTrusted, "", ""},
      // The text wins over a file that would trust the server.
      {"another authority", FileText(CA().SelfSigned().Cert), CA().CAFile(), LRefused},
      {"no certificate", "no certificate here\n", CA().CAFile(),
       "Cannot load the CA certificates given: no certificate or crl found"},
      // Empty: the file decides again.
      {"none", "", CA().CAFile(), ""},
      {"none, the file missing", "", LMissing,
       "Cannot load the CA file \"" + LMissing + "\": No such file or directory; no such file"},
  };
  // One handler for all: each change of the setting makes a new context.
  THandlerPtr LHandler = NewHandler(0);
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TTLSTestServer LServer(CA().Good(), [](SSL* S, int, int) { TTLSTestServer::WriteAll(S, "ready\n"); });
    LHandler->SetPort(LServer.Start());
    LHandler->SetCAData(C.Data);
    LHandler->SetCAFile(C.File);
    EXPECT_EQ(C.Data, LHandler->GetCAData());
    EXPECT_EQ(C.Error, ErrorOf([&] { LHandler->Open(); }));
    if (C.Error.empty()) {
      EXPECT_EQ("ready", LHandler->ReadLn());
    }
    LHandler->Close();
    LServer.Wait();
  }
  // A certificate whose text is damaged is refused with OpenSSL's reason.
  std::string LDamaged = LAuthority;
  LDamaged[LDamaged.find('\n') + 5] = '*';
  LHandler->SetCAData(LDamaged);
  TTLSTestServer LServer(CA().Good(), [](SSL*, int, int) {});
  LHandler->SetPort(LServer.Start());
  const std::string LError = ErrorOf([&] { LHandler->Open(); });
  EXPECT_EQ(0u, LError.rfind("Cannot load the CA certificates given: ", 0)) << LError;
  EXPECT_GT(LError.size(), std::string("Cannot load the CA certificates given: ").size());
  LServer.Wait();
}

// ------------------------------------------------------------ reading and writing

TEST(OpenSSLTransfer, EveryReadAndWriteOfTheHandlerWorksOverTls) {
  const std::string LBig = Pattern(3 * 1024 * 1024 + 17);
  std::string LFileText = Pattern(200000);
  const std::string LFile = CA().Dir() + "/upload.bin";
  std::ofstream(LFile, std::ios::binary) << LFileText;
  TTLSTestServer LServer(CA().Good(), [&](SSL* S, int, int) {
    // Server to client: lines, numbers, a counted block, a large body in
    // writes of random sizes (so records of every size).
    TTLSTestServer::WriteAll(S, "first line\r\nsecond\n");
    TTLSTestServer::WriteAll(S, std::string("\x00\x00\x01\x02", 4) + "abcdef");
    std::mt19937 LRandom(7);
    for (size_t LPos = 0; LPos < LBig.size();) {
      const size_t N = std::min<size_t>(LBig.size() - LPos, 1 + LRandom() % 40000);
      TTLSTestServer::WriteAll(S, LBig.substr(LPos, N));
      LPos += N;
    }
    // Client to server: a line, bytes in one write, a file.
    if (TTLSTestServer::ReadExactly(S, 7) != "hello\r\n") throw std::runtime_error("line");
    if (TTLSTestServer::ReadExactly(S, LBig.size()) != LBig) throw std::runtime_error("bytes");
    if (TTLSTestServer::ReadExactly(S, LFileText.size()) != LFileText) throw std::runtime_error("file");
    TTLSTestServer::WriteAll(S, "done\n");
    TTLSTestServer::CloseNotify(S);
  });
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->Open();
  EXPECT_EQ("first line", LHandler->ReadLn());
  EXPECT_EQ("second", LHandler->ReadLn());
  EXPECT_EQ(258u, LHandler->ReadUInt32());
  TIdBytes LBytes;
  LHandler->ReadBytes(LBytes, 6);
  EXPECT_EQ("abcdef", std::string(LBytes.begin(), LBytes.end()));
  TMemoryStream LStream;
  LHandler->ReadStream(&LStream, static_cast<std::int64_t>(LBig.size()));
  EXPECT_TRUE(LStream.DataString() == LBig) << "the large body differs";

  LHandler->WriteLn("hello");
  LHandler->Write(TIdBytes(LBig.begin(), LBig.end()));
  EXPECT_EQ(static_cast<std::int64_t>(LFileText.size()), LHandler->WriteFile(LFile, true));
  EXPECT_EQ("done", LHandler->ReadLn());
  // The server waits for the answer to its close_notify.
  LHandler->Close();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(OpenSSLTransfer, RecordsInsideOpenSSLCountAsReadableWhileTheSocketIsIdle) {
  std::atomic<bool> LAck{false};
  TTLSTestServer LServer(CA().Good(), [&](SSL* S, int, int) {
    // One record with three lines, then forty small records sent at once.
    TTLSTestServer::WriteAll(S, "one\ntwo\nthree\n");
    for (int I = 0; I < 40; ++I) TTLSTestServer::WriteAll(S, "r" + std::to_string(I) + "\n");
    // Then silence until the client has read everything.
    for (int I = 0; I < 1000 && !LAck; ++I) std::this_thread::sleep_for(10ms);
    TTLSTestServer::WriteAll(S, "end\n");
  });
  THandlerPtr LHandler = NewHandler(LServer.Start());
  // Small receives leave most of every record inside OpenSSL.
  LHandler->SetRecvBufferSize(3);
  LHandler->Open();
  EXPECT_EQ("one", LHandler->ReadLn());
  // The socket has nothing more to give; the rest is inside OpenSSL, and
  // the waits that would go to the socket must know it.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(LHandler->Readable(0));
  EXPECT_TRUE(LHandler->CheckForDataOnSource(0));
  std::vector<std::string> LLines;
  const TClock::time_point LStart = TClock::now();
  for (int I = 0; I < 42; ++I) {
    LLines.push_back(LHandler->ReadLn("\n", 1000));
    if (LHandler->GetReadLnTimedOut()) {
      ADD_FAILURE() << "line " << I << " timed out";
      break;
    }
  }
  EXPECT_LT(MsSince(LStart), 900) << "a buffered line waited for the socket";
  ASSERT_EQ(42u, LLines.size());
  EXPECT_EQ("two", LLines[0]);
  EXPECT_EQ("three", LLines[1]);
  EXPECT_EQ("r0", LLines[2]);
  EXPECT_EQ("r39", LLines[41]);
  // Everything is read: now nothing is readable, and a line read with a
  // time-out times out.
  EXPECT_FALSE(LHandler->Readable(50));
  EXPECT_EQ("", LHandler->ReadLn("\n", 100));
  EXPECT_TRUE(LHandler->GetReadLnTimedOut());
  LAck = true;
  EXPECT_EQ("end", LHandler->ReadLn());
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(OpenSSLTransfer, SessionTicketsAloneAreNoData) {
  std::atomic<bool> LGo{false};
  TTLSTestServer::TOptions LOptions;
  LOptions.Tickets = 4;
  TTLSTestServer LServer(
      CA().Good(),
      [&](SSL* S, int, int) {
        // The tickets went out at the end of the handshake.
        for (int I = 0; I < 1000 && !LGo; ++I) std::this_thread::sleep_for(10ms);
        TTLSTestServer::WriteAll(S, "data\n");
      },
      LOptions);
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->Open();
  // The tickets make the socket readable, but they are not data.
  pollfd LPoll{LHandler->GetBinding()->GetHandle(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&LPoll, 1, 2000)) << "no ticket arrived";
  EXPECT_FALSE(LHandler->Readable(100));
  EXPECT_FALSE(LHandler->CheckForDataOnSource(100));
  EXPECT_TRUE(LHandler->Connected());
  std::string LLine = "unset";
  EXPECT_TRUE(ReturnsWithin(3s, [&] { LLine = LHandler->ReadLn("\n", 200); }));
  EXPECT_EQ("", LLine);
  EXPECT_TRUE(LHandler->GetReadLnTimedOut());
  LGo = true;
  EXPECT_EQ("data", LHandler->ReadLn());
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(OpenSSLTransfer, SignalsDoNotCutWaitsOrReadsShort) {
  TTLSTestServer LServer(CA().Good(), [](SSL* S, int, int) {
    std::this_thread::sleep_for(600ms);
    TTLSTestServer::WriteAll(S, "late\n");
  });
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->Open();
  {
    TSignalDuringWait LSignal(150ms);
    // A wait of 300 ms stays one of 300 ms.
    const TClock::time_point LStart = TClock::now();
    EXPECT_FALSE(LHandler->Readable(300));
    EXPECT_GE(MsSince(LStart), 290);
    EXPECT_GE(LSignal.Delivered(), 1);
  }
  {
    TSignalDuringWait LSignal(100ms);
    // A blocking read goes on through the signal and gets the line.
    EXPECT_EQ("late", LHandler->ReadLn());
    EXPECT_GE(LSignal.Delivered(), 1);
  }
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

// ------------------------------------------------------------ closing

TEST(OpenSSLClosing, CloseNotifyEndsTheStreamLikeAGracefulClose) {
  struct TCase {
    const char* What;
    bool UntilClose;  // ReadStream until the close, else ReadLn
  };
  for (const TCase C : {TCase{"lines", false}, TCase{"until the close", true}}) {
    SCOPED_TRACE(C.What);
    std::atomic<bool> LGotClientNotify{false};
    TTLSTestServer LServer(CA().Good(), [&](SSL* S, int, int) {
      TTLSTestServer::WriteAll(S, "last words\n" + Pattern(100000));
      TTLSTestServer::CloseNotify(S);
      LGotClientNotify = (SSL_get_shutdown(S) & SSL_RECEIVED_SHUTDOWN) != 0;
    });
    THandlerPtr LHandler = NewHandler(LServer.Start());
    LHandler->Open();
    EXPECT_EQ("last words", LHandler->ReadLn());
    if (C.UntilClose) {
      TMemoryStream LStream;
      EXPECT_EQ("", ErrorOf([&] { LHandler->ReadStream(&LStream, -1, true); }));
      EXPECT_TRUE(LStream.DataString() == Pattern(100000));
    } else {
      TIdBytes LRest;
      LHandler->ReadBytes(LRest, 100000);
      EXPECT_EQ(RSConnectionClosedGracefully, ErrorOf([&] { LHandler->ReadLn(); }));
    }
    EXPECT_FALSE(LHandler->Connected());
    // The handler answered the close_notify with its own.
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_TRUE(LGotClientNotify);
  }
}

TEST(OpenSSLClosing, ACloseWithoutCloseNotifyIsAnErrorWhereDataMayBeMissing) {
  struct TCase {
    const char* What;
    std::function<void(TIdSSLIOHandlerSocketOpenSSL*)> Read;
  };
  const std::vector<TCase> LCases = {
      {"until the close",
       [](TIdSSLIOHandlerSocketOpenSSL* H) {
         TMemoryStream LStream;
         H->ReadStream(&LStream, -1, true);
       }},
      {"counted",
       [](TIdSSLIOHandlerSocketOpenSSL* H) {
         TMemoryStream LStream;
         H->ReadStream(&LStream, 200000);
       }},
      {"line",
       [](TIdSSLIOHandlerSocketOpenSSL* H) {
         TIdBytes LSkip;
         H->ReadBytes(LSkip, 1000);
         H->ReadLn();
       }},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TTLSTestServer LServer(CA().Good(), [](SSL* S, int AFd, int) {
      // No line feed in it: the line read must wait for more.
      TTLSTestServer::WriteAll(S, std::string(10000, 'x'));
      // Gone without a word: no close_notify.
      ::shutdown(AFd, SHUT_RDWR);
    });
    THandlerPtr LHandler = NewHandler(LServer.Start());
    LHandler->Open();
    EXPECT_EQ(RSSSLUnexpectedEOF, ErrorOf([&] { C.Read(LHandler.get()); }));
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(OpenSSLClosing, APeerGoneWithoutCloseNotifyBetweenReadsIsJustDisconnected) {
  TTLSTestServer LServer(CA().Good(), [](SSL* S, int AFd, int) {
    TTLSTestServer::WriteAll(S, "reply\n");
    std::this_thread::sleep_for(100ms);
    ::shutdown(AFd, SHUT_RDWR);
  });
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->Open();
  EXPECT_EQ("reply", LHandler->ReadLn());
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  std::this_thread::sleep_for(50ms);
  bool LConnected = true;
  EXPECT_EQ("", ErrorOf([&] { LConnected = LHandler->Connected(); }));
  EXPECT_FALSE(LConnected);
}

TEST(OpenSSLClosing, TheClientsCloseSendsCloseNotify) {
  std::atomic<int> LEnd{0};
  TTLSTestServer LServer(CA().Good(), [&](SSL* S, int, int) {
    if (TTLSTestServer::ReadExactly(S, 4) != "bye\n") throw std::runtime_error("no bye");
    char LByte;
    const int LResult = SSL_read(S, &LByte, 1);
    LEnd = SSL_get_error(S, LResult);
  });
  THandlerPtr LHandler = NewHandler(LServer.Start());
  LHandler->Open();
  LHandler->Write(std::string("bye\n"));
  LHandler->Close();
  EXPECT_FALSE(LHandler->SSLActive());
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(SSL_ERROR_ZERO_RETURN, LEnd.load());
}

TEST(OpenSSLClosing, ACloseFromAnotherThreadWakesABlockedRead) {
  std::atomic<bool> LRelease{false};
  TTLSTestServer LServer(CA().Good(), [&](SSL*, int, int) {
    for (int I = 0; I < 1000 && !LRelease; ++I) std::this_thread::sleep_for(10ms);
  });
  THandlerPtr LHandler = NewHandler(LServer.Start());
  // A read without limit: the reader sits in the TLS receive itself.
  LHandler->SetReadTimeout(IdTimeoutInfinite);
  LHandler->Open();
  std::string LError;
  std::thread LCloser([&] {
    std::this_thread::sleep_for(200ms);
    LHandler->Close();
  });
  EXPECT_TRUE(ReturnsWithin(5s, [&] { LError = ErrorOf([&] { LHandler->ReadLn(); }); }));
  LCloser.join();
  EXPECT_NE("", LError);
  EXPECT_FALSE(LHandler->SSLActive());
  LRelease = true;
  LServer.Wait();
}

// ------------------------------------------------------------ pass-through

TEST(OpenSSLPassThrough, UntilToldOtherwiseTheBytesPassUnchanged) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n").Send("plain answer\n").ReceiveToEnd();
  THandlerPtr LHandler(TComponent::Create<TIdSSLIOHandlerSocketOpenSSL>());
  LHandler->SetHost("127.0.0.1");
  LHandler->SetPort(LServer.Start());
  LHandler->Open();
  EXPECT_FALSE(LHandler->SSLActive());
  LHandler->WriteLn("plain request");
  EXPECT_EQ("plain answer", LHandler->ReadLn());
  LHandler->Close();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ("plain request\r\n", LServer.Received());
}
