// The flow-control window type.
#include <gtest/gtest.h>

#include "http2/engine/qelHTTP2_FlowWindow.h"

// Credit is held back until received octets reach half the initial 65535: 16384 gives 0, while
// 32768 gives back all 32768 and restores 65535.
TEST(FlowWindow, CreditsExactlyWhatWasReceivedOnceHalfIsUsed) {
  TqelHTTP2_FlowWindow w;  // 65535
  w.Receive(16384);
  EXPECT_EQ(w.TakeCredit(), 0);
  w.Receive(16384);  // 32768 >= 65535 / 2
  EXPECT_EQ(w.Available(), 65535 - 32768);
  EXPECT_EQ(w.TakeCredit(), 32768);
  EXPECT_EQ(w.Available(), 65535);
  EXPECT_EQ(w.Consumed(), 0);
  // a long download never takes the window past its start, so never past 2^31-1
  for (int i = 0; i < 200000; ++i) {
    w.Receive(16384);
    w.TakeCredit();
    ASSERT_LE(w.Available(), 65535);
  }
}

TEST(FlowWindow, CreditNeverLiftsTheWindowAbove2To31Minus1) {
  TqelHTTP2_FlowWindow w(2147483647);
  w.Receive(2000000000);
  EXPECT_EQ(w.TakeCredit(), 2000000000);
  EXPECT_EQ(w.Available(), 2147483647);
  // 100 - 60 leaves 40, and the increase of 2147483597 lifts it to 2147483637, so only 10 of the
  // 60 received can be credited before 2147483647.
  TqelHTTP2_FlowWindow small(100);
  small.Receive(60);
  ASSERT_TRUE(small.Increase(2147483647 - 40 - 10));  // something else raised it meanwhile
  EXPECT_EQ(small.TakeCredit(), 10);
  EXPECT_EQ(small.Available(), 2147483647);
}

TEST(FlowWindow, SendSideIncreasesAndFollowsInitialSizeChanges) {
  TqelHTTP2_FlowWindow w;
  w.Spend(65535);
  EXPECT_EQ(w.Available(), 0);
  // From 0, lowering the initial size to 16384 leaves -49151, so after an increase of 2147483647
  // exactly 49151 more fits; at the maximum, raising the initial size by one is refused and it
  // stays 16384.
  EXPECT_TRUE(w.ChangeInitial(16384));  // RFC 7540 6.9.2: moves by the difference
  EXPECT_EQ(w.Available(), 16384 - 65535);
  EXPECT_TRUE(w.Increase(2147483647));
  EXPECT_FALSE(w.Increase(65535 - 16384 + 1));
  EXPECT_TRUE(w.Increase(65535 - 16384));
  EXPECT_EQ(w.Available(), 2147483647);
  EXPECT_FALSE(w.ChangeInitial(16385));
  EXPECT_EQ(w.Initial(), 16384);
}
