#include "Classes.h"

#include <gtest/gtest.h>

#include "DateTime.h"
#include "Streams.h"

namespace {

// A component that records the removal of the component it links to.
class TLinker : public TComponent {
 public:
  TComponent* FLink = nullptr;
  int FInits = 0;
  void InitComponent() override { ++FInits; }
  void SetLink(TComponent* ALink) {
    // The old target is told first, so that relinking leaves no registration behind on it. A null
    // on either side skips that half.
    if (FLink) FLink->RemoveFreeNotification(this);
    FLink = ALink;
    if (FLink) FLink->FreeNotification(this);
  }

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    // Both conditions matter: the removal of some other component must leave the link alone.
    if (AOperation == opRemove && AComponent == FLink) FLink = nullptr;
    TComponent::Notification(AComponent, AOperation);
  }
};

// A component whose partner list other threads may edit.
template <class TBase>
class TShared : public TBase {
 public:
  void InitComponent() override {
    TBase::InitComponent();
    this->SetFreeNotifyShared();
  }
};

// Links on to its fallback when its link dies: a Notification that links
// again, which must not meet a lock still held.
class TRelinker : public TLinker {
 public:
  TComponent* FFallback = nullptr;

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    const bool LLost = AOperation == opRemove && AComponent == FLink;
    TLinker::Notification(AComponent, AOperation);
    if (LLost && FFallback && FFallback != AComponent) SetLink(FFallback);
  }
};

class TCounted : public TComponent {
 public:
  // Static, so that it can still be read once the owner has destroyed the instances.
  static int Alive;
  TCounted() { ++Alive; }
  ~TCounted() override { --Alive; }
};
int TCounted::Alive = 0;

}  // namespace

TEST(Component, OwnerDestroysWhatItOwnsAndInitRunsOnce) {
  TOwnedPtr<TComponent> LOwner(TComponent::Create<TComponent>());
  TLinker* LChild = TComponent::Create<TLinker>(LOwner.get());
  TComponent::Create<TCounted>(LOwner.get());
  TComponent::Create<TCounted>(LOwner.get());
  EXPECT_EQ(1, LChild->FInits);
  // One TLinker and two TCounted: being created with an owner is enough to be counted by it.
  EXPECT_EQ(3, LOwner->ComponentCount());
  EXPECT_EQ(2, TCounted::Alive);
  LOwner.reset();
  EXPECT_EQ(0, TCounted::Alive);
}

TEST(Component, FreeNotificationClearsLinksBothWays) {
  TOwnedPtr<TLinker> LHolder(TComponent::Create<TLinker>());
  TComponent* LTarget = TComponent::Create<TComponent>();
  // Neither object has an owner, so the free notification registered here is what carries the
  // removal to the holder.
  LHolder->SetLink(LTarget);
  FreeObject(LTarget);
  EXPECT_EQ(nullptr, LHolder->FLink);

  // The holder dies first: the target must not keep a dangling partner.
  TOwnedPtr<TComponent> LTarget2(TComponent::Create<TComponent>());
  TLinker* LHolder2 = TComponent::Create<TLinker>();
  LHolder2->SetLink(LTarget2.get());
  FreeObject(LHolder2);
  LTarget2.reset();  // would touch freed memory under the sanitizer if not cleared
}

// The same links with partner lists kept under the lock, for each side that
// may be shared; both orders of destruction.
TEST(Component, SharedFreeNotificationClearsLinksBothWays) {
  struct TCase {
    const char* What;
    bool HolderShared, TargetShared;
  };
  for (const TCase& C : {TCase{"target shared", false, true}, TCase{"holder shared", true, false},
                         TCase{"both shared", true, true}}) {
    SCOPED_TRACE(C.What);
    auto LNewHolder = [&] {
      return C.HolderShared ? TComponent::Create<TShared<TRelinker>>() : TComponent::Create<TRelinker>();
    };
    auto LNewTarget = [&] {
      return C.TargetShared ? TComponent::Create<TShared<TComponent>>() : TComponent::Create<TComponent>();
    };
    EXPECT_EQ(C.HolderShared, TOwnedPtr<TComponent>(LNewHolder())->IsFreeNotifyShared());

    TOwnedPtr<TRelinker> LHolder(LNewHolder());
    TOwnedPtr<TComponent> LFallback(LNewTarget());
    LHolder->FFallback = LFallback.get();
    TComponent* LTarget = LNewTarget();
    LHolder->SetLink(LTarget);
    FreeObject(LTarget);
    EXPECT_EQ(LFallback.get(), LHolder->FLink) << "linked again from its Notification";
    LFallback.reset();
    EXPECT_EQ(nullptr, LHolder->FLink);

    TOwnedPtr<TComponent> LTarget2(LNewTarget());
    TRelinker* LHolder2 = LNewHolder();
    LHolder2->SetLink(LTarget2.get());
    FreeObject(LHolder2);
    LTarget2.reset();  // would touch freed memory under the sanitizer if not cleared
  }
}

TEST(Component, SiblingLinkClearedThroughOwnerBroadcast) {
  TOwnedPtr<TComponent> LOwner(TComponent::Create<TComponent>());
  TLinker* LHolder = TComponent::Create<TLinker>(LOwner.get());
  TComponent* LSibling = TComponent::Create<TComponent>(LOwner.get());
  LHolder->FLink = LSibling;  // no free notification: the owner tells its children
  FreeObject(LSibling);
  EXPECT_EQ(nullptr, LHolder->FLink);
  // The freed child has also left the owner's list; only the holder remains.
  EXPECT_EQ(1, LOwner->ComponentCount());
}

TEST(Component, OwnershipCannotFormALoop) {
  // An owner that came to own itself, directly or through its children,
  // would pass every notification round for ever and be freed twice.
  TOwnedPtr<TComponent> LTop(TComponent::Create<TComponent>());
  TComponent* LMiddle = TComponent::Create<TComponent>(LTop.get());
  TComponent* LBottom = TComponent::Create<TComponent>(LMiddle);
  struct Case {
    TComponent* FOwner;
    TComponent* FChild;
  };
  // The cases are a component owning itself, a child taking its parent, a grandchild taking the
  // top, and the bottom taking its direct owner.
  for (const Case& c : {Case{LTop.get(), LTop.get()}, Case{LMiddle, LTop.get()}, Case{LBottom, LTop.get()},
                        Case{LBottom, LMiddle}}) {
    EXPECT_THROW(c.FOwner->InsertComponent(c.FChild), EComponentError);
  }
  // A refused insertion must change nothing: these checks find the tree exactly as it was built.
  EXPECT_EQ(nullptr, LTop->GetOwner());
  EXPECT_EQ(LTop.get(), LMiddle->GetOwner());
  EXPECT_EQ(LMiddle, LBottom->GetOwner());
  EXPECT_EQ(0, LBottom->ComponentCount());
  // Moving a child to a sibling branch is no loop.
  TComponent* LSide = TComponent::Create<TComponent>(LTop.get());
  // Inserting a component that already has an owner moves it, so the count of the former owner
  // falls to 0.
  LSide->InsertComponent(LBottom);
  EXPECT_EQ(LSide, LBottom->GetOwner());
  EXPECT_EQ(0, LMiddle->ComponentCount());
}

TEST(StringList, CopiesOfItself) {
  TStringList L;
  L.Add("a");
  L.AddObject("b", &L);
  L.PutNumber(1, 7);
  // The list is source and target at once. A loop up to the live count would never end, since each
  // added entry raises it; the two original entries must give four.
  L.AddStrings(&L);
  ASSERT_EQ(4, L.Count()) << "the entries are added once";
  EXPECT_EQ("a\nb\na\nb\n", L.Text());
  EXPECT_EQ(&L, L.GetObject(3));
  EXPECT_EQ(7, L.GetNumber(3));
  // Clearing the target before copying would lose everything here, because the source is the same
  // list.
  L.Assign(&L);
  EXPECT_EQ("a\nb\na\nb\n", L.Text()) << "assigning a list to itself keeps it";
}

TEST(Collection, AssignToItselfKeepsTheItems) {
  class TNamed : public TCollectionItem {
   public:
    std::string FName;
    // The cast is unchecked and relies on the collection holding only TNamed items.
    void Assign(TPersistent* ASource) override { FName = static_cast<TNamed*>(ASource)->FName; }
  };
  TCollection LItems(TCollection::ItemClass<TNamed>());
  static_cast<TNamed*>(LItems.Add())->FName = "x";
  static_cast<TNamed*>(LItems.Add())->FName = "y";
  LItems.Assign(&LItems);
  ASSERT_EQ(2, LItems.Count());
  EXPECT_EQ("y", static_cast<TNamed*>(LItems.Items(1))->FName);
  // Valid indexes are 0 and 1, and an insertion at 3 would leave a hole at 2.
  EXPECT_THROW(LItems.Items(2), EListError);
  EXPECT_THROW(LItems.Insert(3), EListError);
}

TEST(StringList, NamesValuesAndText) {
  TStringList L;
  L.Add("a=1");
  L.Add("B=two=2");
  L.Add("plain");
  // Names match without regard to case, and only the first separator splits the line, so the
  // second "=" stays in the value.
  EXPECT_EQ("two=2", L.Values("b"));
  EXPECT_EQ("B", L.Names(1));
  EXPECT_EQ("", L.Names(2));
  EXPECT_EQ("1", L.ValueFromIndex(0));
  // This call removes the entry "a": three lines become two, and the new "c" is then appended at
  // index 2.
  L.SetValue("a", "");
  EXPECT_EQ(2, L.Count());
  L.SetValue("c", "3");
  EXPECT_EQ("c=3", L.Strings(2));
  EXPECT_EQ("B=two=2\nplain\nc=3\n", L.Text());
  // CR LF, a lone CR and a lone LF each end one line, and the second of two LFs ends a line of its
  // own, which makes five.
  L.SetText("x\r\ny\rz\n\nw");
  ASSERT_EQ(5, L.Count());
  EXPECT_EQ("", L.Strings(3));
  EXPECT_EQ("w", L.Strings(4));
  EXPECT_THROW(L.Strings(5), EListError);
  L.SetNameValueSeparator(':');
  L.Add("k:v");
  EXPECT_EQ("v", L.Values("K"));
}

TEST(Stream, MemoryStreamReadWriteSeekSize) {
  TMemoryStream S;
  S.WriteBuffer("hello", 5);
  EXPECT_EQ(5, S.GetSize());
  S.SetPosition(8);
  S.WriteBuffer("!", 1);  // the gap is zero-filled
  EXPECT_EQ(9, S.GetSize());
  // The length 9 is given because the string would otherwise stop at the first NUL: five letters,
  // three bytes of gap, one "!".
  EXPECT_EQ(std::string("hello\0\0\0!", 9), S.DataString());
  S.SetSize(2);
  // The position was 9 and is pulled back to the new end.
  EXPECT_EQ(2, S.GetPosition());
  char LBuf[4] = {};
  S.SetPosition(0);
  // Read settles for the two bytes there are, while ReadBuffer insists on the full count and
  // throws at the end.
  EXPECT_EQ(2, S.Read(LBuf, 4));
  EXPECT_THROW(S.ReadBuffer(LBuf, 1), EReadError);
}

TEST(Stream, CopyFromCounts) {
  TStringStream LSource("abcdef");
  struct Case {
    std::int64_t FCount;
    std::int64_t FCopied;
    const char* FWant;
  };
  // 0 copies the whole source from its start; a negative count the rest
  // from the position.
  for (const Case& c : {Case{-3, 2, "ef"}, Case{0, 6, "abcdef"}}) {
    // Set again for each case, as a copy moves it. From 4 of 6 bytes, -3 gives the last two
    // whatever its size, and 0 goes back and gives all six.
    LSource.SetPosition(4);
    TMemoryStream LDest;
    EXPECT_EQ(c.FCopied, LDest.CopyFrom(&LSource, c.FCount)) << c.FCount;
    EXPECT_EQ(c.FWant, LDest.DataString()) << c.FCount;
  }
  LSource.SetPosition(2);
  TMemoryStream LDest;
  EXPECT_EQ(3, LDest.CopyFrom(&LSource, 3));
  EXPECT_EQ("cde", LDest.DataString());
  // The copy of three bytes from position 2 left the source at 5 of 6.
  EXPECT_THROW(LDest.CopyFrom(&LSource, 2), EReadError) << "one byte is left";
}

TEST(DateTime, EncodeDecodeAndUnix) {
  EXPECT_DOUBLE_EQ(0.0, EncodeDate(1899, 12, 30));
  EXPECT_DOUBLE_EQ(UnixDateDelta, EncodeDate(1970, 1, 1));
  // Dates are whole days and times fractions of a day, so they add up. The last millisecond of a
  // leap day shows that decoding does not round into the next day.
  TDateTime d = EncodeDate(2024, 2, 29) + EncodeTime(23, 59, 59, 999);
  int y, m, dd, h, mi, s, ms;
  DecodeDate(d, y, m, dd);
  DecodeTime(d, h, mi, s, ms);
  EXPECT_EQ((std::vector<int>{2024, 2, 29, 23, 59, 59, 999}), (std::vector<int>{y, m, dd, h, mi, s, ms}));
  // The count starts with 1 for Sunday.
  EXPECT_EQ(5, DayOfWeek(d));  // a Thursday
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  // 29 February 2000 is day 11016 after 1 January 1970, and 11016 * 86400 = 951782400.
  EXPECT_EQ(951782400, DateTimeToUnix(EncodeDate(2000, 2, 29)));
  EXPECT_DOUBLE_EQ(EncodeDate(2000, 2, 29), UnixToDateTime(951782400));
}

TEST(Format, DirectivesInTheCLocale) {
  struct Case {
    const char* Fmt;
    std::vector<TFormatArg> Args;
    const char* Want;
  };
  // A precision pads hex digits with zeros, so 10 becomes 0A; a width pads with blanks on the
  // left, or on the right after a minus. A number before a colon picks the argument, which swaps
  // "a" and "b".
  const Case LCases[] = {
      {"Socket Error # %d\r\n%s",
       {104, "Connection reset by peer."},
       "Socket Error # 104\r\nConnection reset by peer."},
      {"%s:%d", {"host", 80u}, "host:80"},
      {"%.2x|%x|%4d|%-4d|", {10, 255, 7, 7}, "0A|FF|   7|7   |"},
      {"%1:s %0:s", {"a", "b"}, "b a"},
      {"%.3f %%", {1.5}, "1.500 %"},
  };
  for (const Case& c : LCases) EXPECT_EQ(c.Want, Format(c.Fmt, c.Args)) << c.Fmt;
  // An argument of the wrong type and a missing argument both raise, rather than printing
  // something arbitrary.
  EXPECT_THROW(FormatArgs("%d", "text"), EConvertError);
  EXPECT_THROW(FormatArgs("%s %s", "one"), EConvertError);
  // Numbers in a directive that do not fit are no directive: they must not
  // wrap round to a small width or to another argument.
  for (const char* LFmt : {"%4294967297d", "%.4294967297d", "%.99999999999f", "%18446744073709551617:d"})
    EXPECT_THROW(FormatArgs(LFmt, 5, 6), EConvertError) << LFmt;
}
