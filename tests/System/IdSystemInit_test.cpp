// The foundation's explicit start-up and shut-down.
#include "IdSystemInit.h"

#include <gtest/gtest.h>

#include "IdGlobal.h"
#include "IdStack.h"

TEST(IdSystemInit, SetsTheStackClassAndTheLastShutDownReleasesTheSharedEncodings) {
  EXPECT_NE(GStackClass, nullptr);
  EXPECT_NE(GSocketListClass, nullptr);

  IIdTextEncodingPtr LHeld = IdTextEncoding_UTF8();
  ASSERT_EQ(GIdUTF8Encoding.Peek(), LHeld);
  IdSystemInitialize();
  IdSystemFinalize();
  EXPECT_EQ(GIdUTF8Encoding.Peek(), LHeld) << "a nested shut-down released the encodings";

  IdSystemFinalize();
  EXPECT_EQ(GIdUTF8Encoding.Peek(), nullptr);
  // A holder keeps its own reference; the next use makes a new shared one.
  EXPECT_EQ(LHeld->GetBytes(std::u16string(u"ok")), (TIdBytes{0x6F, 0x6B}));
  IdSystemInitialize();
  IIdTextEncodingPtr LNew = IdTextEncoding_UTF8();
  EXPECT_NE(LNew, nullptr);
  EXPECT_EQ(GIdUTF8Encoding.Peek(), LNew);
}
