// Work levels when listeners fail, and the question hot paths ask before
// reporting progress.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "IdComponent.h"

namespace {

using TComponentPtr = TOwnedPtr<TIdComponent>;

// A listener that raises must not leave the level where later units of
// work go unreported: the failed BeginWork has begun nothing, the failed
// EndWork has still ended its unit.
TEST(ComponentWorkFailures, ARaisingListenerLeavesTheLevelRight) {
  TComponentPtr LComponent(TComponent::Create<TIdComponent>());
  std::vector<std::string> LEvents;
  bool LFailBegin = true;
  bool LFailEnd = true;
  LComponent->OnWorkBegin = [&](auto*, TWorkMode, std::int64_t AMax) {
    LEvents.push_back("begin " + std::to_string(AMax));
    if (LFailBegin) throw std::runtime_error("begin listener");
  };
  LComponent->OnWorkEnd = [&](auto*, TWorkMode) {
    LEvents.push_back("end");
    if (LFailEnd) throw std::runtime_error("end listener");
  };

  EXPECT_THROW(LComponent->BeginWork(wmRead, 1), std::runtime_error);
  EXPECT_EQ(LComponent->GetWorkInfo(wmRead).Level, 0);
  LFailBegin = false;
  LComponent->BeginWork(wmRead, 2);
  EXPECT_THROW(LComponent->EndWork(wmRead), std::runtime_error);
  EXPECT_EQ(LComponent->GetWorkInfo(wmRead).Level, 0);
  LFailEnd = false;
  LComponent->BeginWork(wmRead, 3);
  LComponent->EndWork(wmRead);
  EXPECT_EQ(LEvents, (std::vector<std::string>{"begin 1", "begin 2", "end", "begin 3", "end"}));
}

TEST(ComponentWorkFailures, WorkInProgressFollowsTheTargetChain) {
  TComponentPtr LSource(TComponent::Create<TIdComponent>());
  TComponentPtr LMiddle(TComponent::Create<TIdComponent>());
  TComponentPtr LEnd(TComponent::Create<TIdComponent>());
  LSource->SetWorkTarget(LMiddle.get());
  LMiddle->SetWorkTarget(LEnd.get());

  EXPECT_FALSE(LSource->WorkInProgress(wmRead));
  // The source's own level is not where its work is counted.
  LSource->SetWorkTarget(nullptr);
  LSource->BeginWork(wmRead, 0);
  LSource->SetWorkTarget(LMiddle.get());
  EXPECT_FALSE(LSource->WorkInProgress(wmRead));

  LEnd->BeginWork(wmWrite, 0);
  EXPECT_FALSE(LSource->WorkInProgress(wmRead)) << "per mode";
  EXPECT_TRUE(LSource->WorkInProgress(wmWrite));
  LSource->BeginWork(wmRead, 0);  // passed on to the end of the chain
  EXPECT_TRUE(LSource->WorkInProgress(wmRead));
  EXPECT_TRUE(LMiddle->WorkInProgress(wmRead));
  LSource->EndWork(wmRead);
  EXPECT_FALSE(LSource->WorkInProgress(wmRead));
}

}  // namespace
