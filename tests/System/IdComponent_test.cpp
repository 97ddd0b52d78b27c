/*
 * Exercises the life cycle of TIdComponent and the events it raises. Creating a component through
 * TComponent::Create takes one use of the shared GStack, counted in GInstanceCount, and freeing it
 * gives that use back; the fixture checks that the count is zero around each test. The status and
 * work tests attach handlers that record what they receive, then compare the record with the
 * expected texts. Work may also be handed to another component through a work target, which must
 * be unlinked when that component is freed.
 */
#include "IdComponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IdStack.h"
#include "IdStackUnix.h"

namespace {

// A component that records the order of its creation protocol.
class TProbeComponent : public TIdComponent {
 public:
  TProbeComponent() { FLog.push_back("constructed"); }
  void InitComponent() override {
    // The base call comes first because it takes the stack use; logging before it would report no
    // stack when this is the first component.
    TIdComponent::InitComponent();
    FLog.push_back(GStack ? "init with stack" : "init without stack");
  }
  std::vector<std::string> FLog;
};

using TComponentPtr = TOwnedPtr<TIdComponent>;

// TearDown runs after the test body has returned, so components held by local owning pointers are
// already freed when the count is checked. A raw pointer left unfreed would show up here.
class ComponentBase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GInstanceCount, 0u) << "a test left a stack user behind"; }
  void TearDown() override { EXPECT_EQ(GInstanceCount, 0u); }
};

TEST_F(ComponentBase, CreationRunsInitComponentAfterConstruction) {
  TOwnedPtr<TProbeComponent> LProbe(TComponent::Create<TProbeComponent>());
  EXPECT_EQ(LProbe->FLog, (std::vector<std::string>{"constructed", "init with stack"}));
  EXPECT_FALSE(LProbe->IsLoading());
  EXPECT_FALSE(LProbe->IsDesignTime());
}

TEST_F(ComponentBase, EachLivingComponentHoldsOneStackUse) {
  TIdComponent* LFirst = TComponent::Create<TIdComponent>();
  TIdComponent* LSecond = TComponent::Create<TIdComponent>();
  EXPECT_EQ(GInstanceCount, 2u);
  // Kept to compare addresses: going from two uses to one must leave the same stack in place, not
  // replace it with a new one.
  TIdStack* LStack = GStack;
  ASSERT_NE(LStack, nullptr);
  FreeObject(LFirst);
  EXPECT_EQ(GStack, LStack) << "one component is left";
  FreeObject(LSecond);
  EXPECT_EQ(GStack, nullptr);
  // The count went 2, 1, 0 and the stack was dropped, so this creation has to build one again.
  TComponentPtr LThird(TComponent::Create<TIdComponent>());
  EXPECT_NE(GStack, nullptr);
  EXPECT_EQ(GInstanceCount, 1u);
}

TEST_F(ComponentBase, OwnedComponentsGiveTheirUseBackWithTheOwner) {
  TComponentPtr LOwner(TComponent::Create<TIdComponent>());
  // The returned pointers can be ignored because the owner frees both components. With its own use
  // that makes three, all given back by the single reset below.
  TComponent::Create<TIdComponent>(LOwner.get());
  TComponent::Create<TIdComponent>(LOwner.get());
  EXPECT_EQ(GInstanceCount, 3u);
  LOwner.reset();
  EXPECT_EQ(GInstanceCount, 0u);
  EXPECT_EQ(GStack, nullptr);
}

TEST_F(ComponentBase, FailedInitialisationTakesNoUse) {
  // With no stack class set, initialisation fails before a use is counted. The class is
  // process-wide, so it is put back right after the attempt; otherwise later creations would fail
  // as well.
  TIdStack::SetStackClass(nullptr);
  EXPECT_THROW(TComponent::Create<TIdComponent>(), EIdStackError);
  TIdStack::SetStackClass(&detail::CreateStackUnix);
  EXPECT_EQ(GInstanceCount, 0u);
  // A component that never ran its initialisation gives nothing back.
  TComponentPtr LBare(new TIdComponent());
  // Plain new skips InitComponent, so no use was taken. A destructor that released one regardless
  // would upset the count.
  LBare.reset();
  EXPECT_EQ(GInstanceCount, 0u);
}

TEST_F(ComponentBase, ComponentsMadeAndFreedOnManyThreads) {
  // Holds the threads back until all eight have been started, so that their creations and releases
  // overlap. The count can then fall to zero and rise again many times during the 1600 rounds.
  std::atomic<bool> LGo{false};
  std::atomic<int> LWithoutStack{0};
  std::vector<std::thread> LThreads;
  for (int t = 0; t < 8; ++t) {
    LThreads.emplace_back([&] {
      while (!LGo.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        TComponentPtr LComponent(TComponent::Create<TIdComponent>());
        // This thread's component is still alive here, so its use must keep the stack in existence
        // whatever the other threads free.
        if (!GStack) ++LWithoutStack;
      }
    });
  }
  LGo = true;
  // The threads use locals of this test by reference, so they must be joined before the results
  // are read and before those locals go away.
  for (auto& LThread : LThreads) LThread.join();
  EXPECT_EQ(LWithoutStack, 0);
  EXPECT_EQ(GStack, nullptr);
}

// ------------------------------------------------------------------ status

struct TStatusRecord {
  TObject* FSender;
  TIdStatus FStatus;
  std::string FText;
};

TEST_F(ComponentBase, StatusTexts) {
  TComponentPtr LComponent(TComponent::Create<TIdComponent>());
  std::vector<TStatusRecord> LSeen;
  LComponent->OnStatus = [&](TObject* ASender, TIdStatus AStatus, const std::string& AText) {
    LSeen.push_back({ASender, AStatus, AText});
  };
  // The last case passes no argument where the text has a directive: the gap is left empty and
  // nothing is raised.
  struct {
    TIdStatus FStatus;
    std::vector<TFormatArg> FArgs;
    const char* FText;
  } LCases[] = {
      {hsResolving, {"example.org"}, "Resolving hostname example.org."},
      {hsConnecting, {"127.0.0.1"}, "Connecting to 127.0.0.1."},
      {hsConnected, {}, "Connected."},
      {hsDisconnecting, {}, "Disconnecting."},
      {hsDisconnected, {}, "Disconnected."},
      {hsStatusText, {"any text"}, "any text"},
      {ftpTransfer, {"t"}, "t"},
      {ftpReady, {"r"}, "r"},
      {ftpAborted, {"a"}, "a"},
      {hsResolving, {}, "Resolving hostname ."},
  };
  for (const auto& C : LCases) LComponent->DoStatus(C.FStatus, C.FArgs);
  LComponent->DoStatus(hsConnected);
  // An assertion that stops the test, since the loop below indexes LSeen by case number and would
  // run past a shorter list.
  ASSERT_EQ(LSeen.size(), std::size(LCases) + 1);
  for (size_t i = 0; i < std::size(LCases); ++i) {
    EXPECT_EQ(LSeen[i].FSender, LComponent.get());
    EXPECT_EQ(LSeen[i].FStatus, LCases[i].FStatus);
    EXPECT_EQ(LSeen[i].FText, LCases[i].FText);
  }
  EXPECT_EQ(LSeen.back().FText, "Connected.");
}

TEST_F(ComponentBase, NoStatusTextIsFormattedWithoutAHandler) {
  TComponentPtr LComponent(TComponent::Create<TIdComponent>());
  // A number for a text directive cannot be formatted: only the attempt
  // would raise.
  EXPECT_NO_THROW(LComponent->DoStatus(hsResolving, {42}));
  LComponent->OnStatus = [](TObject*, TIdStatus, const std::string&) {};
  // With a handler attached the text has to be built, so the same call now raises.
  EXPECT_THROW(LComponent->DoStatus(hsResolving, {42}), EConvertError);
}

// -------------------------------------------------------------------- work

struct TWorkLog {
  std::vector<std::string> FEvents;
  // The handlers hold a pointer to this log and their own copy of AName, so the log must be alive
  // whenever the component raises an event. Several components can share one log, with the name
  // telling their entries apart.
  void Attach(TIdComponent* AComponent, const std::string& AName) {
    AComponent->OnWorkBegin = [this, AName](TObject*, TWorkMode AMode, std::int64_t AMax) {
      FEvents.push_back(AName + " begin " + std::to_string(AMode) + " " + std::to_string(AMax));
    };
    AComponent->OnWork = [this, AName](TObject*, TWorkMode AMode, std::int64_t ACount) {
      FEvents.push_back(AName + " work " + std::to_string(AMode) + " " + std::to_string(ACount));
    };
    AComponent->OnWorkEnd = [this, AName](TObject*, TWorkMode AMode) {
      FEvents.push_back(AName + " end " + std::to_string(AMode));
    };
  }
};

TEST_F(ComponentBase, WorkEventsNestPerMode) {
  TComponentPtr LComponent(TComponent::Create<TIdComponent>());
  TWorkLog LLog;
  LLog.Attach(LComponent.get(), "c");

  LComponent->DoWork(wmRead, 5);  // outside any BeginWork: nothing
  LComponent->BeginWork(wmRead, 100);
  // The read level goes from 1 to 2 without an event, and the 7 is dropped: Max still reads 100 at
  // the end.
  LComponent->BeginWork(wmRead, 7);  // nested: only the level
  LComponent->BeginWork(wmWrite, 3);
  LComponent->DoWork(wmRead, 10);
  LComponent->DoWork(wmRead, 15);
  LComponent->DoWork(wmWrite, 1);
  // Lowers the read level from 2 to 1 silently; the next call reaches 0 and reports the end.
  LComponent->EndWork(wmRead);
  LComponent->EndWork(wmRead);
  LComponent->EndWork(wmWrite);
  LComponent->DoWork(wmRead, 1);

  // DoWork takes an increment while the handler gets the running total, so read steps of 10 and 15
  // appear as 10 and 25. Write has its own total and level.
  EXPECT_EQ(LLog.FEvents, (std::vector<std::string>{"c begin 0 100", "c begin 1 3", "c work 0 10",
                                                    "c work 0 25", "c work 1 1", "c end 0", "c end 1"}));
  EXPECT_EQ(LComponent->GetWorkInfo(wmRead).Level, 0);
  EXPECT_EQ(LComponent->GetWorkInfo(wmRead).Max, 100);
  EXPECT_EQ(LComponent->GetWorkInfo(wmRead).Current, 25);
}

TEST_F(ComponentBase, AStrayEndWorkDoesNotSilenceLaterWork) {
  TComponentPtr LComponent(TComponent::Create<TIdComponent>());
  TWorkLog LLog;
  LLog.Attach(LComponent.get(), "c");
  // The level must stay at 0. Were it to fall to -1, the following BeginWork would only bring it
  // back to 0 and its begin event would be lost.
  LComponent->EndWork(wmWrite);
  LComponent->BeginWork(wmWrite, 1);
  LComponent->EndWork(wmWrite);
  EXPECT_EQ(LLog.FEvents, (std::vector<std::string>{"c begin 1 1", "c end 1"}));
}

TEST_F(ComponentBase, WorkTargetReceivesAllWorkAndIsClearedWhenFreed) {
  TComponentPtr LSource(TComponent::Create<TIdComponent>());
  TIdComponent* LTarget = TComponent::Create<TIdComponent>();
  TWorkLog LLog;
  LLog.Attach(LSource.get(), "source");
  LLog.Attach(LTarget, "target");
  LSource->SetWorkTarget(LTarget);

  LSource->BeginWork(wmWrite, 10);
  LSource->DoWork(wmWrite, 4);
  LSource->EndWork(wmWrite);
  EXPECT_EQ(LLog.FEvents, (std::vector<std::string>{"target begin 1 10", "target work 1 4", "target end 1"}));
  EXPECT_EQ(LSource->GetWorkInfo(wmWrite).Current, 0) << "the source keeps no progress";

  // Freeing the target has to clear the link in the source; the source then reports later work to
  // its own handlers again.
  FreeObject(LTarget);
  EXPECT_EQ(LSource->GetWorkTarget(), nullptr);
  LLog.FEvents.clear();
  LSource->BeginWork(wmRead, 2);
  LSource->EndWork(wmRead);
  EXPECT_EQ(LLog.FEvents, (std::vector<std::string>{"source begin 0 2", "source end 0"}));
}

TEST_F(ComponentBase, WorkTargetsCannotFormALoop) {
  // Work passed round a loop of targets would never reach an end.
  TComponentPtr LFirst(TComponent::Create<TIdComponent>());
  TComponentPtr LSecond(TComponent::Create<TIdComponent>());
  TComponentPtr LThird(TComponent::Create<TIdComponent>());
  LFirst->SetWorkTarget(LSecond.get());
  LSecond->SetWorkTarget(LThird.get());
  // With first -> second -> third in place, these attempts would close loops of three, two and one
  // component.
  for (auto [LSource, LTarget] :
       {std::pair{LThird.get(), LFirst.get()}, std::pair{LSecond.get(), LFirst.get()},
        std::pair{LFirst.get(), LFirst.get()}}) {
    try {
      LSource->SetWorkTarget(LTarget);
      ADD_FAILURE() << "a loop of work targets was accepted";
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), "A work target cannot pass the work back to its source.");
    }
  }
  // A refused call must leave the earlier link as it was: none for the third, and the original
  // targets for the other two.
  EXPECT_EQ(LThird->GetWorkTarget(), nullptr);
  EXPECT_EQ(LSecond->GetWorkTarget(), LThird.get());
  EXPECT_EQ(LFirst->GetWorkTarget(), LSecond.get());
  TWorkLog LLog;
  LLog.Attach(LThird.get(), "third");
  // Passes through two links, so only the third component, at the end of the chain, reports the
  // work.
  LFirst->BeginWork(wmRead, 1);
  LFirst->EndWork(wmRead);
  EXPECT_EQ(LLog.FEvents, (std::vector<std::string>{"third begin 0 1", "third end 0"}));
}

TEST_F(ComponentBase, RemovingAFreeNotificationKeepsOtherLinksSafe) {
  TComponentPtr LSource(TComponent::Create<TIdComponent>());
  TIdComponent* LTarget = TComponent::Create<TIdComponent>();
  LSource->SetWorkTarget(LTarget);
  // Dropping the registration would leave the work-target link dangling.
  static_cast<TIdBaseComponent*>(LSource.get())->RemoveFreeNotification(LTarget);
  FreeObject(LTarget);
  // The link must read null even though the caller asked for the notification to be removed; a
  // stale pointer here would be followed by the next piece of work.
  EXPECT_EQ(LSource->GetWorkTarget(), nullptr);
}

}  // namespace
