// Windows: document names that the file system cannot keep apart are refused, so no two
// documents ever share a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <thread>

#include "docqueue/fixture.h"
#include "docqueue/segment.h"

namespace vorta::docqueue {
namespace {

using ::testing::HasSubstr;
using testing::StoreTest;

TEST(ValidateSegmentWindows, DeviceNamesAndTrailingDotsAreRefused) {
  for (const char* s : {"CON", "nul", "Aux.json", "COM1", "lpt9", "x."}) {
    EXPECT_FALSE(ValidateSegment(s)) << s;
  }
  for (const char* s : {"CONTRACT", "COM10", "a.con", "WayBill_v4"}) EXPECT_TRUE(ValidateSegment(s)) << s;
}

TEST_F(StoreTest, ReservedNamesAreRefusedBeforeAnyFileIsWritten) {
  auto s = open();
  ASSERT_TRUE(s);
  for (auto [type, id] : {std::pair{"NUL", "doc1"}, {"WayBill", "con"}, {"WayBill", "doc."}}) {
    auto r = put(*s, type, id);
    ASSERT_TRUE(r.has_error()) << type << "/" << id;
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid segment"));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StoreTest, KeysThatDifferOnlyInCaseDoNotShareAFile) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(put(*s, "WayBill", "abc", "Zmlyc3Q=").has_error());
  for (auto [type, id] : {std::pair{"WayBill", "ABC"}, {"waybill", "abc"}}) {
    auto r = put(*s, type, id, "c2Vjb25k");
    ASSERT_TRUE(r.has_error()) << type << "/" << id;
    EXPECT_THAT(r.error().Message(), HasSubstr("only in letter case"));
  }
  // The first document is untouched, also after a restart.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto undelivered = reopened->ListUndelivered();
  ASSERT_TRUE(undelivered.has_value());
  ASSERT_EQ(undelivered->size(), 1u);
  EXPECT_EQ((*undelivered)[0].docID, "abc");
  EXPECT_EQ((*undelivered)[0].bodyB64, "Zmlyc3Q=");
  // The same key again is an ordinary overwrite.
  EXPECT_FALSE(put(*s, "WayBill", "abc", "dGhpcmQ=").has_error());
}

// A program that holds a document's file open the Windows way (no sharing of deletes, as a
// scanner may) only delays its delivery mark: the rename is tried again after a pause.
TEST_F(StoreTest, AMarkWaitsOutAFileHeldOpenForAMoment) {
  auto slow = options();
  slow.renamePause = std::chrono::milliseconds(300);
  auto store = NewStore(dir_, slow);
  ASSERT_TRUE(store);
  ASSERT_FALSE(put(**store, "WayBill", "held").has_error());
  const int held = ::_open(path("WayBill/held.json").c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(held, 0);
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::_close(held);
  });
  EXPECT_FALSE((*store)->MarkDelivered("WayBill", "held").has_error());
  release.join();
  EXPECT_FALSE(fs::exists(path("WayBill/held.json")));
  EXPECT_TRUE((*store)->ListUndelivered()->empty());
}

}  // namespace
}  // namespace vorta::docqueue
