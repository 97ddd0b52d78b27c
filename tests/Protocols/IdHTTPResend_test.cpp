// A kept-alive connection that the server closes (or resets) while our next
// request is on its way: the request meets the close before any byte of its
// reply. A request that may be repeated goes once more, on a new
// connection; anything else, and any failure of a new connection, reaches
// the caller. A close that has already arrived is noticed before sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HTTPFixture.h"
#include "IdHTTP.h"
#include "LoopbackServer.h"

using namespace httptest;

namespace {

constexpr char ClosedMessage[] = "Connection Closed Gracefully.";
constexpr char ResetMessage[] = "Socket Error # 104\r\nConnection reset by peer.";

enum class TDrop { Close, Reset };

void Drop(TLoopbackServer& AServer, TDrop ADrop) {
  if (ADrop == TDrop::Close)
    AServer.Close();
  else
    AServer.Reset();
}

// A body that can be placed at its start only while nothing of it has been
// read: a pipe, say.
class TForwardOnlyStream : public TStream {
 public:
  explicit TForwardOnlyStream(std::string AData) : FData(std::move(AData)) {}
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
    const std::int64_t N =
        std::min<std::int64_t>(ACount, static_cast<std::int64_t>(FData.size()) - FPosition);
    std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(N));
    FPosition += N;
    return N;
  }
  std::int64_t Write(const void*, std::int64_t) override { throw EWriteError("read only"); }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    const std::int64_t LTarget = AOrigin == soBeginning ? AOffset
                                 : AOrigin == soCurrent ? FPosition + AOffset
                                                        : GetSize() + AOffset;
    if (LTarget != FPosition) throw EStreamError("cannot seek");
    return FPosition;
  }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(FData.size()); }
  void SetSize(std::int64_t) override { throw EStreamError("fixed size"); }

 private:
  std::string FData;
  std::int64_t FPosition = 0;
};

// ASize bytes of a pattern that shows where each byte stands, made as they
// are read.
class TPatternStream : public TStream {
 public:
  explicit TPatternStream(std::int64_t ASize) : FSize(ASize) {}
  static char ByteAt(std::int64_t AIndex) { return static_cast<char>((AIndex * 131 + AIndex / 4096) & 0xFF); }
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
    const std::int64_t N = std::max<std::int64_t>(0, std::min(ACount, FSize - FPosition));
    char* LOut = static_cast<char*>(ABuffer);
    for (std::int64_t i = 0; i < N; ++i) LOut[i] = ByteAt(FPosition + i);
    FPosition += N;
    return N;
  }
  std::int64_t Write(const void*, std::int64_t) override { throw EWriteError("read only"); }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    FPosition = AOrigin == soBeginning ? AOffset
                : AOrigin == soCurrent ? FPosition + AOffset
                                       : FSize + AOffset;
    return FPosition;
  }
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t) override { throw EStreamError("fixed size"); }

 private:
  std::int64_t FSize;
  std::int64_t FPosition = 0;
};

struct TResendCase {
  const char* Name;
  const char* Method;
  std::string Body;  // sent with PUT, POST and PATCH
  TDrop Drop;
  bool Resent;
  const char* Error;  // when not resent
  const char* Override = "";
  bool ForwardOnly = false;
};

// Runs one call of AMethod; the result of those that have one.
std::string Call(TIdHTTP* AHTTP, const TResendCase& C, const std::string& AURL) {
  TStringStream LBody(C.Body);
  TForwardOnlyStream LForward(C.Body);
  TStream* LSource = C.ForwardOnly ? static_cast<TStream*>(&LForward) : &LBody;
  const std::string LMethod = C.Method;
  if (LMethod == "GET") return AHTTP->Get(AURL);
  if (LMethod == "HEAD") {
    AHTTP->Head(AURL);
    return "(head " + std::to_string(AHTTP->GetResponseCode()) + ")";
  }
  if (LMethod == "PUT") return AHTTP->Put(AURL, LSource);
  if (LMethod == "DELETE") return AHTTP->Delete(AURL);
  if (LMethod == "OPTIONS") return AHTTP->Options(AURL);
  if (LMethod == "POST") return AHTTP->Post(AURL, LSource);
  if (LMethod == "PATCH") return AHTTP->Patch(AURL, LSource);
  ADD_FAILURE() << "no call for " << LMethod;
  return std::string();
}

TEST(HTTPResend, ARequestThatMeetsTheServersCloseGoesAgainOnlyWhenItMay) {
  const std::vector<TResendCase> LCases = {
      {"GET, close", "GET", "", TDrop::Close, true, ""},
      {"GET, reset", "GET", "", TDrop::Reset, true, ""},
      {"HEAD, close", "HEAD", "", TDrop::Close, true, ""},
      {"HEAD, reset", "HEAD", "", TDrop::Reset, true, ""},
      {"PUT with a body, close", "PUT", "the body", TDrop::Close, true, ""},
      {"PUT with a body, reset", "PUT", "the body", TDrop::Reset, true, ""},
      {"DELETE, close", "DELETE", "", TDrop::Close, true, ""},
      {"OPTIONS, reset", "OPTIONS", "", TDrop::Reset, true, ""},
      // Not idempotent: the server may have acted on it.
      {"POST, close", "POST", "a=1", TDrop::Close, false, ClosedMessage},
      {"POST, reset", "POST", "a=1", TDrop::Reset, false, ResetMessage},
      {"PATCH, close", "PATCH", "p", TDrop::Close, false, ClosedMessage},
      // The server acts on the method the override names.
      {"GET overridden as POST", "GET", "", TDrop::Close, false, ClosedMessage, "POST"},
      {"GET overridden as DELETE", "GET", "", TDrop::Reset, true, "", "DELETE"},
      // A body that cannot be read again from its start.
      {"PUT of a forward-only body", "PUT", "once only", TDrop::Close, false, ClosedMessage, "", true},
  };
  for (const TResendCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    const std::string LMethod = C.Method;
    const bool LBody = !C.Body.empty();
    TLoopbackServer LServer;
    LServer.SetStepTimeout(C.Resent ? 5000 : 1000);
    LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first"));
    // The request arrives whole; then the connection ends unanswered.
    LServer.ReceiveUntil("\r\n\r\n");
    if (LBody) LServer.Receive(C.Body.size());
    Drop(LServer, C.Drop);
    // What a repeated request gets.
    LServer.Accept().ReceiveUntil("\r\n\r\n");
    if (LBody) LServer.Receive(C.Body.size());
    LServer.Send(LMethod == "HEAD" ? Reply("200 OK", {"Content-Length: 6"}) : Ok("second"));
    LServer.ReceiveToEnd();
    LServer.Start();

    std::string LResult;
    std::string LError = "(no exception)";
    {
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetReadTimeout(5000);
      LHTTP->SetHTTPOptions(TIdHTTPOptions{hoForceEncodeParams, hoKeepOrigProtocol});
      EXPECT_EQ(LHTTP->Get(Url(LServer, "/1")), "first");
      LHTTP->GetRequest()->SetMethodOverride(C.Override);
      try {
        LResult = Call(LHTTP.get(), C, Url(LServer, "/2"));
      } catch (const Exception& E) {
        LError = E.Message();
      }
    }
    if (C.Resent) {
      ASSERT_TRUE(LServer.Wait()) << LServer.Error();
      EXPECT_EQ(LError, "(no exception)");
      EXPECT_EQ(LResult, LMethod == "HEAD" ? "(head 200)" : "second");
      EXPECT_EQ(LServer.AcceptedCount(), 2);
      // The same request, byte for byte, on each connection.
      const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
      ASSERT_EQ(LHeads.size(), 3u);
      EXPECT_EQ(LHeads[1].FRequestLine, LMethod + " /2 HTTP/1.1");
      EXPECT_EQ(LHeads[2].FRequestLine, LHeads[1].FRequestLine);
      EXPECT_EQ(LHeads[2].FLines, LHeads[1].FLines);
      EXPECT_EQ(LHeads[2].FBody, C.Body);
    } else {
      LServer.Wait();
      EXPECT_EQ(LError, C.Error);
      EXPECT_EQ(LServer.AcceptedCount(), 1);
    }
  }
}

TEST(HTTPResend, ANewConnectionThatFailsIsNeverTriedAgain) {
  for (TDrop LDrop : {TDrop::Close, TDrop::Reset}) {
    SCOPED_TRACE(LDrop == TDrop::Close ? "close" : "reset");
    const char* LExpected = LDrop == TDrop::Close ? ClosedMessage : ResetMessage;
    {
      // The first request of a client: its connection is new.
      TLoopbackServer LServer;
      LServer.SetStepTimeout(1000);
      LServer.ReceiveUntil("\r\n\r\n");
      Drop(LServer, LDrop);
      LServer.Accept().ReceiveUntil("\r\n\r\n").Send(Ok("second")).ReceiveToEnd();
      LServer.Start();
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetReadTimeout(5000);
      EXPECT_EQ(MessageOf([&] { LHTTP->Get(Url(LServer)); }), LExpected);
      LHTTP.reset();
      LServer.Wait();
      EXPECT_EQ(LServer.AcceptedCount(), 1);
    }
    {
      // A kept connection that fails, then the new one fails as well: that
      // second failure is the news, and there is no third connection.
      TLoopbackServer LServer;
      LServer.SetStepTimeout(1000);
      LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first")).ReceiveUntil("\r\n\r\n").Close();
      LServer.Accept().ReceiveUntil("\r\n\r\n");
      Drop(LServer, LDrop);
      LServer.Accept().ReceiveUntil("\r\n\r\n").Send(Ok("third")).ReceiveToEnd();
      LServer.Start();
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetReadTimeout(5000);
      EXPECT_EQ(LHTTP->Get(Url(LServer)), "first");
      EXPECT_EQ(MessageOf([&] { LHTTP->Get(Url(LServer)); }), LExpected);
      EXPECT_FALSE(LHTTP->Connected());
      LHTTP.reset();
      LServer.Wait();
      EXPECT_EQ(LServer.AcceptedCount(), 2);
    }
  }
}

TEST(HTTPResend, AReplyThatHasBegunIsNeverRequestedAgain) {
  // A status line cut short is an answer, if a bad one: the server saw the
  // request.
  TLoopbackServer LServer;
  LServer.SetStepTimeout(1000);
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first")).ReceiveUntil("\r\n\r\n").Send("HTTP/1.1 2").Close();
  LServer.Accept().ReceiveUntil("\r\n\r\n").Send(Ok("second")).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  LHTTP->SetReadTimeout(5000);
  EXPECT_EQ(LHTTP->Get(Url(LServer)), "first");
  EXPECT_EQ(MessageOf([&] { LHTTP->Get(Url(LServer)); }), ClosedMessage);
  LHTTP.reset();
  LServer.Wait();
  EXPECT_EQ(LServer.AcceptedCount(), 1);
}

TEST(HTTPResend, AReadTimeOutIsNoCloseAndIsNotRepeated) {
  TLoopbackServer LServer;
  LServer.SetStepTimeout(2000);
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first")).ReceiveUntil("\r\n\r\n").WaitSignal();
  LServer.Accept().ReceiveUntil("\r\n\r\n").Send(Ok("second")).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  LHTTP->SetReadTimeout(300);
  EXPECT_EQ(LHTTP->Get(Url(LServer)), "first");
  EXPECT_EQ(MessageOf([&] { LHTTP->Get(Url(LServer)); }), "Read timed out.");
  LServer.Signal();
  LHTTP.reset();
  LServer.Wait();
  EXPECT_EQ(LServer.AcceptedCount(), 1);
}

TEST(HTTPResend, ACloseThatHasArrivedIsNoticedBeforeSending) {
  // A POST is never repeated, so only the check before reusing the
  // connection can carry it to a new one.
  for (TDrop LDrop : {TDrop::Close, TDrop::Reset}) {
    SCOPED_TRACE(LDrop == TDrop::Close ? "close" : "reset");
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first")).WaitSignal();
    Drop(LServer, LDrop);
    LServer.Accept().ReceiveUntil("\r\n\r\n").Receive(3).Send(Ok("posted")).ReceiveToEnd();
    LServer.Start();
    {
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetReadTimeout(5000);
      LHTTP->SetHTTPOptions(TIdHTTPOptions{hoForceEncodeParams, hoKeepOrigProtocol});
      EXPECT_EQ(LHTTP->Get(Url(LServer, "/1")), "first");
      LServer.Signal();
      ASSERT_TRUE(LServer.WaitForStep(4));
      // Loopback delivers the close at once; a moment more is only margin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      TStringStream LBody("a=1");
      EXPECT_EQ(LHTTP->Post(Url(LServer, "/2"), &LBody), "posted");
    }
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LServer.AcceptedCount(), 2);
    const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
    ASSERT_EQ(LHeads.size(), 2u);
    EXPECT_EQ(LHeads[1].FRequestLine, "POST /2 HTTP/1.1");
    EXPECT_EQ(LHeads[1].FBody, "a=1");
  }
}

TEST(HTTPResend, ABodyCutOffByTheResetGoesWholeOnTheNewConnection) {
  // Far more than the socket buffers hold: the reset meets the client in
  // the middle of writing the body.
  constexpr std::int64_t LSize = 32 * 1024 * 1024;
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first")).ReceiveUntil("\r\n\r\n").Reset();
  LServer.Accept().ReceiveUntil("\r\n\r\n").Receive(LSize).Send(Ok("stored")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetReadTimeout(10000);
    EXPECT_EQ(LHTTP->Get(Url(LServer, "/1")), "first");
    TPatternStream LBody(LSize);
    EXPECT_EQ(LHTTP->Put(Url(LServer, "/big"), &LBody), "stored");
  }
  ASSERT_TRUE(LServer.Wait(30000)) << LServer.Error();
  EXPECT_EQ(LServer.AcceptedCount(), 2);
  const std::string LReceived = LServer.Received();
  const std::string::size_type LFirstPut = LReceived.find("PUT /big ");
  ASSERT_NE(LFirstPut, std::string::npos);
  const std::string::size_type LSecondPut = LReceived.find("PUT /big ", LFirstPut + 1);
  ASSERT_NE(LSecondPut, std::string::npos);
  const std::string::size_type LBodyStart = LReceived.find("\r\n\r\n", LSecondPut) + 4;
  ASSERT_EQ(static_cast<std::int64_t>(LReceived.size() - LBodyStart), LSize);
  std::int64_t LWrong = -1;
  for (std::int64_t i = 0; i < LSize && LWrong < 0; ++i)
    if (LReceived[static_cast<std::size_t>(LBodyStart + i)] != TPatternStream::ByteAt(i)) LWrong = i;
  EXPECT_EQ(LWrong, -1) << "first wrong byte of the repeated body";
}

}  // namespace
