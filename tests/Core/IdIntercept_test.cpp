// The intercept chain as the handler drives it, its circular-link check, and
// the anti-freeze hook.
#include "IdIntercept.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "IOHandlerFixture.h"
#include "IdAntiFreezeBase.h"
#include "IdTCPClient.h"

namespace {

// Both links write to FLog because the bytes alone cannot always show which link ran first. Tests
// attach FOuter to the handler themselves, so one that needs a bare handler can leave it out.
class InterceptTest : public IOHandlerTest {
 protected:
  void SetUp() override {
    IOHandlerTest::SetUp();
    // Outer link upper-cases what is sent and records what is received;
    // inner link wraps sent data in brackets and strips them on receipt.
    FOuter = TComponent::Create<TIdConnectionIntercept>();
    FInner = TComponent::Create<TIdConnectionIntercept>();
    // FInner is reached only through this link; the handler is given FOuter alone.
    FOuter->SetIntercept(FInner);
    FOuter->OnSend = [this](TIdConnectionIntercept*, TIdBytes& B) {
      FLog.push_back("outer send");
      for (auto& c : B) c = static_cast<std::uint8_t>(std::toupper(c));
    };
    FInner->OnSend = [this](TIdConnectionIntercept*, TIdBytes& B) {
      FLog.push_back("inner send");
      // The brackets make the data two bytes longer, so what goes out differs in length from what
      // the caller passed.
      B.insert(B.begin(), '[');
      B.push_back(']');
    };
    // Brackets are dropped wherever they stand, so the result does not depend on how the received
    // bytes are split into pieces.
    FInner->OnReceive = [this](TIdConnectionIntercept*, TIdBytes& B) {
      FLog.push_back("inner receive");
      B.erase(std::remove_if(B.begin(), B.end(), [](std::uint8_t c) { return c == '[' || c == ']'; }),
              B.end());
    };
    FOuter->OnReceive = [this](TIdConnectionIntercept*, TIdBytes&) { FLog.push_back("outer receive"); };
    FOuter->OnConnect = [this](TIdConnectionIntercept* S) {
      // The sender is compared as well, so a callback fired with another link as its argument
      // shows up as "?" in the log.
      FLog.push_back(S == FOuter ? "outer connect" : "?");
    };
    FInner->OnConnect = [this](TIdConnectionIntercept*) { FLog.push_back("inner connect"); };
    FOuter->OnDisconnect = [this](TIdConnectionIntercept*) { FLog.push_back("outer disconnect"); };
    FInner->OnDisconnect = [this](TIdConnectionIntercept*) { FLog.push_back("inner disconnect"); };
  }

  // The base class finishes with the handler before the links are freed. A test that frees a link
  // early must leave null in the field, as FreeAndNil does, or the link would be freed twice here.
  void TearDown() override {
    IOHandlerTest::TearDown();
    FreeObject(FOuter);
    FreeObject(FInner);
  }

  TIdConnectionIntercept* FOuter = nullptr;
  TIdConnectionIntercept* FInner = nullptr;
  std::vector<std::string> FLog;
};

TEST_F(InterceptTest, SentBytesPassTheChainOutwardFirst) {
  H->SetIntercept(FOuter);
  const TIdBytes LData{'a', 'b', 'c', 'd', 'e'};
  // Three bytes from index 1 are "bcd", which become "BCD" and then "[BCD]", five bytes in a
  // single send. Either order of the links would give this text, so the log is what proves the
  // order.
  H->Write(LData, 3, 1);
  EXPECT_EQ(H->PeerRead(), "[BCD]");
  EXPECT_EQ(H->Sends, std::vector<int>{5});
  EXPECT_EQ(FLog, (std::vector<std::string>{"outer send", "inner send"}));
  // The caller's array is not touched.
  EXPECT_EQ(LData, (TIdBytes{'a', 'b', 'c', 'd', 'e'}));
}

TEST_F(InterceptTest, ReceivedBytesPassTheChainInwardFirst) {
  H->SetIntercept(FOuter);
  H->PeerWrite("[li]ne\n");
  EXPECT_EQ(H->ReadLn(), "line");
  EXPECT_EQ(FLog, (std::vector<std::string>{"inner receive", "outer receive"}));
}

TEST_F(InterceptTest, ConnectRunsOutwardDisconnectInward) {
  H->SetIntercept(FOuter);
  // Connect is called on the chain directly, and the one call must hand the same connection to
  // both links.
  FOuter->Connect(H);
  EXPECT_EQ(FOuter->GetConnection(), H);
  EXPECT_EQ(FInner->GetConnection(), H);
  // Disconnecting runs in the reverse order, so the inner link is told before the outer one.
  H->Close();
  EXPECT_EQ(FLog, (std::vector<std::string>{"outer connect", "inner connect", "inner disconnect",
                                            "outer disconnect"}));
  EXPECT_EQ(FOuter->GetConnection(), nullptr);
  EXPECT_FALSE(H->GetOpened());
}

TEST_F(InterceptTest, CloseFinishesWhenTheInterceptFails) {
  H->SetIntercept(FOuter);
  // The write buffer holds the text back, so Close has unsent data at the moment the intercept
  // throws.
  H->WriteBufferOpen(-1);
  H->Write(std::string("unsent"));
  // This replaces the logging callback on the outer link, which is told last.
  FOuter->OnDisconnect = [](TIdConnectionIntercept*) { throw EIdException("intercept failed"); };
  EXPECT_THROW(H->Close(), EIdException);
  EXPECT_FALSE(H->GetOpened());
  // The handler must be usable again after the failed close, and the old text must not go out when
  // the buffer of the new connection is closed.
  H->Open();
  H->WriteBufferClose();
  EXPECT_TRUE(H->Sends.empty());
}

TEST_F(InterceptTest, FreedInterceptsAreUnlinked) {
  H->SetIntercept(FOuter);
  // The inner link goes first to show that an intercept clears its reference, then the outer one
  // to show that the handler does too. Either pointer left behind would be used by the WriteLn
  // below.
  FreeAndNil(FInner);
  EXPECT_EQ(FOuter->GetIntercept(), nullptr);
  FreeAndNil(FOuter);
  EXPECT_EQ(H->GetIntercept(), nullptr);
  H->WriteLn("plain");
  EXPECT_EQ(H->PeerRead(), "plain\r\n");
}

// A client that connected through a handler it does not own, and that is
// freed after the handler was taken from it (as a SOCKS bind does with its
// temporary client), never closes that handler: the intercept chain must
// still forget the dead client instead of pointing at it.
TEST_F(InterceptTest, AFreedConnectionIsForgottenByEveryLink) {
  H->Close();
  H->SetIntercept(FOuter);
  TIdTCPClient* LClient = TComponent::Create<TIdTCPClient>();
  LClient->SetIOHandler(H);
  LClient->SetHost("127.0.0.1");
  LClient->SetPort(7);
  LClient->Connect();
  // Without these two checks the null results at the end would prove nothing, since a chain that
  // never learned of the client would pass as well.
  ASSERT_EQ(FOuter->GetConnection(), LClient);
  ASSERT_EQ(FInner->GetConnection(), LClient);
  // Once the handler is taken away the client cannot reach the chain through it, so freeing the
  // client has to clear the links by another route.
  LClient->SetIOHandler(nullptr);
  FreeObject(LClient);
  EXPECT_EQ(FOuter->GetConnection(), nullptr);
  EXPECT_EQ(FInner->GetConnection(), nullptr);
  // The chain goes on serving the handler.
  H->WriteLn("after");
  // The line ending is inside the brackets because the text and its ending pass the chain as one
  // piece.
  EXPECT_EQ(H->PeerRead(), "[AFTER\r\n]");
}

TEST_F(InterceptTest, CircularLinksAreRefused) {
  TOwnedPtr<TIdConnectionIntercept> LThird(TComponent::Create<TIdConnectionIntercept>());
  FInner->SetIntercept(LThird.get());
  // The chain is now FOuter, FInner, LThird. The rows would close a ring of three, a ring of two
  // and a link to itself, so the check has to follow the whole chain and not just the next link.
  struct {
    TIdConnectionIntercept* Link;
    TIdConnectionIntercept* Target;
  } LCases[] = {{LThird.get(), FOuter}, {FInner, FOuter}, {FOuter, FOuter}};
  for (const auto& C : LCases) {
    TIdConnectionIntercept* LBefore = C.Link->GetIntercept();
    try {
      C.Link->SetIntercept(C.Target);
      FAIL() << "no exception";
    } catch (const EIdInterceptCircularLink& E) {
      EXPECT_STREQ(E.what(), "TIdConnectionIntercept: Circular links are not allowed");
    }
    // A refused call must keep the old link, which also leaves the chain intact for the next row.
    EXPECT_EQ(C.Link->GetIntercept(), LBefore);
  }
  // Re-linking to a separate chain is fine.
  FInner->SetIntercept(nullptr);
  // FInner no longer leads to LThird, so this closes no ring, although FOuter still links to
  // FInner too.
  LThird->SetIntercept(FInner);
  EXPECT_EQ(LThird->GetIntercept(), FInner);
}

TEST(InterceptDefaults, IsClientByDefault) {
  TOwnedPtr<TIdConnectionIntercept> LIntercept(TComponent::Create<TIdConnectionIntercept>());
  EXPECT_TRUE(LIntercept->GetIsClient());
  EXPECT_EQ(LIntercept->GetIntercept(), nullptr);
  EXPECT_EQ(LIntercept->GetConnection(), nullptr);
  TIdBytes LBytes{1, 2};
  // With no callbacks and no connection, both calls leave the bytes as they are.
  LIntercept->Send(LBytes);
  LIntercept->Receive(LBytes);
  EXPECT_EQ(LBytes, (TIdBytes{1, 2}));
}

// ---- Anti-freeze

class TCountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  void Process() override { ++Calls; }
  int Calls = 0;
};

TEST(AntiFreeze, ActsOnlyWithAnInstanceOnTheMainThread) {
  // The instance is global, so one left over from another test would spoil the checks that follow.
  ASSERT_EQ(GAntiFreeze, nullptr);
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
  TIdAntiFreezeBase::DoProcess(true, true);  // nothing to call

  TOwnedPtr<TCountingAntiFreeze> LFreeze(TComponent::Create<TCountingAntiFreeze>());
  EXPECT_EQ(GAntiFreeze, LFreeze.get());
  EXPECT_TRUE(LFreeze->GetActive());
  EXPECT_TRUE(LFreeze->GetApplicationHasPriority());
  EXPECT_EQ(LFreeze->GetIdleTimeOut(), 250);
  EXPECT_TRUE(LFreeze->GetOnlyWhenIdle());
  EXPECT_TRUE(TIdAntiFreezeBase::ShouldUse());

  // With OnlyWhenIdle set, a call gets through if it is idle or overrides the setting; with it
  // off, even a call that is neither gets through.
  struct {
    bool OnlyWhenIdle, Idle, Override;
    int Calls;
  } LCases[] = {
      {true, false, false, 0}, {true, true, false, 1}, {true, false, true, 1}, {false, false, false, 1}};
  for (const auto& C : LCases) {
    LFreeze->Calls = 0;
    LFreeze->SetOnlyWhenIdle(C.OnlyWhenIdle);
    TIdAntiFreezeBase::DoProcess(C.Idle, C.Override);
    EXPECT_EQ(LFreeze->Calls, C.Calls);
  }

  LFreeze->Calls = 0;
  // Both arguments are true, so only the thread can hold the call back. Joining first makes it
  // sound to read the plain int counter afterwards.
  std::thread([] { TIdAntiFreezeBase::DoProcess(true, true); }).join();
  EXPECT_EQ(LFreeze->Calls, 0);

  // At 20 ms a slice, 70 ms is three slices with 10 ms left over. Calls is still 0 from the thread
  // check, so the 4 comes from this sleep alone.
  LFreeze->SetIdleTimeOut(20);
  TIdAntiFreezeBase::Sleep(70);  // three slices, the remainder, one more call
  EXPECT_EQ(LFreeze->Calls, 4);

  // Being inactive is enough to stop its use; freeing it must then clear the global pointer, which
  // the first check of this test relies on.
  LFreeze->SetActive(false);
  EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
  LFreeze.reset();
  EXPECT_EQ(GAntiFreeze, nullptr);
}

TEST_F(IOHandlerTest, BlockingLoopsCallTheAntiFreeze) {
  TOwnedPtr<TCountingAntiFreeze> LFreeze(TComponent::Create<TCountingAntiFreeze>());
  PeerWriteLater({{0, "abc"}, {30, "def"}}, true);
  TMemoryStream LStream;
  // The stream is read until the peer closes, and the pause before "def" makes the loop wait for
  // data.
  H->ReadStream(&LStream, -1, true);
  EXPECT_EQ(LStream.DataString(), "abcdef");
  // Only a lower bound is checked, since the number of waits depends on timing.
  EXPECT_GE(LFreeze->Calls, 1);
}

}  // namespace
