// Two writers of the same range when the first one idled past the stale limit
// and a newer download took its temporary name over.
#include <gtest/gtest.h>

#include "../../support/testutil.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "store_testutil.h"
#include "vesk/store/vcachefilewriter.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

using vesktest::kSecond;

// A request from byte 2000 on of a 5000-byte resource resolves to 2000-4999, so each writer needs
// 3000 bytes and both compete for the same ".down" and ".ok" names.
class CacheFileWriterTakeover : public ::testing::Test {
 protected:
  std::string fullName() const { return dir.path() + platform::NativePath("/1a2b//v/a.mp4"); }
  std::string down() const { return dir / "1a2b/v/a.mp4###.2000.4999.5000.down"; }
  std::string ok() const { return dir / "1a2b/v/a.mp4###.2000.4999.5000.ok"; }

  // The first writer, then (its file aged past the limit) the one that takes over.
  std::pair<std::unique_ptr<VCacheFileWriter>, std::unique_ptr<VCacheFileWriter>> twoWriters() {
    auto first = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(2000, -1), 5000, log.Agent());
    EXPECT_NE(first.value, nullptr);
    // An age of 60 seconds still counts as a running download, so 61 is the smallest whole number
    // of seconds that lets the second writer in.
    EXPECT_FALSE(platform::SetFileTimes(down(), (clock.wall.load() / kSecond - 61) * kSecond));
    auto second = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(2000, -1), 5000, log.Agent());
    EXPECT_NE(second.value, nullptr);
    return {std::move(first.value), std::move(second.value)};
  }

  testsupport::TempDir dir;
  testsupport::TempDir logDir;
  vesktest::CapturedLog log{logDir};
  vesktest::ManualClock clock{1700000000};
  vesktest::RecordedUses uses;
  vesktest::RecordedReports reports;
  // Declared last because envWithClock reads dir, uses and reports and takes the address of clock,
  // and members are initialized in declaration order.
  VStoreEnv env = envWithClock();

 private:
  VStoreEnv envWithClock() {
    VStoreEnv at = vesktest::StoreEnv(dir.path(), "http://127.0.0.1:1", uses, reports);
    at.clock = &clock;
    return at;
  }
};

TEST_F(CacheFileWriterTakeover, OldWriterNeverPublishesTheNewOnesFile) {
  auto [first, second] = twoWriters();
  const std::string bytes(3000, 'a');
  ASSERT_EQ(first->Write(bytes.data(), 3000).value, 3000);
  ASSERT_EQ(second->Write(bytes.data(), 1000).value, 1000);
  // The old writer has all of its 3000 bytes, so the byte count alone would let it publish, yet
  // the file now under the name holds just 1000. Close still returns no error.
  EXPECT_FALSE(first->Close());
  EXPECT_FALSE(platform::PathExists(ok()));
  EXPECT_TRUE(platform::PathExists(down()));
  EXPECT_NE(log.Text().find("taken over by another download"), std::string::npos);

  ASSERT_EQ(second->Write(bytes.data(), 2000).value, 2000);
  EXPECT_FALSE(second->Close());
  EXPECT_EQ(testsupport::ReadFile(ok()), bytes);
  EXPECT_FALSE(platform::PathExists(down()));
}

TEST_F(CacheFileWriterTakeover, OldWriterNeverDeletesTheNewOnesFile) {
  auto [first, second] = twoWriters();
  const std::string bytes(3000, 'b');
  // With 10 of 3000 bytes the old copy is incomplete, which normally makes Close remove the
  // ".down" file; here that name belongs to the second writer.
  ASSERT_EQ(first->Write(bytes.data(), 10).value, 10);
  EXPECT_FALSE(first->Close());
  EXPECT_TRUE(platform::PathExists(down()));

  ASSERT_EQ(second->Write(bytes.data(), 3000).value, 3000);
  EXPECT_FALSE(second->Close());
  EXPECT_EQ(testsupport::ReadFile(ok()), bytes);
}

}  // namespace
}  // namespace vesk
