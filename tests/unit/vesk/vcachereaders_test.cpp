/*
 * Checks the readers that serve cached copies of one 5000-byte resource, and the small store of
 * open files they can share. The fixture writes a whole copy and a copy of bytes 1000 to 4999
 * before each test; tests open a reader over one of them, choose a window and compare the
 * delivered bytes with bytes computed from their positions. A range reader takes its window at
 * creation, a reader of the whole copy through a later SetRequestRange or Seek. Len differs too:
 * the first reports the window's size throughout, the second what is left to read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "../../support/testutil.h"
#include "store_testutil.h"
#include "vesk/verrors/verrors.h"
#include "vesk/store/vopencopies.h"
#include "vesk/store/vrangelocalfile.h"
#include "vesk/store/vrealreadcachefile.h"
#include "ybase/yerror/yerror.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

// Byte i of the test resource.
char resourceByte(int64_t i) { return char(i % 251); }

// The pattern repeats after 251 bytes, so a window shifted by a distance that is not a multiple of
// 251 shows up as a mismatch. Byte 1000, the first of the range copy, is 1000 - 3 * 251 = 247,
// while byte 0 is 0.
std::string resourceBytes(int64_t from, int64_t to) {  // [from, to)
  std::string out;
  for (int64_t i = from; i < to; ++i) out.push_back(resourceByte(i));
  return out;
}

// Reads until end of file with `chunk`-byte reads; fails the test on other errors.
std::string readAll(VCacheFile& file, int64_t chunk) {
  std::string out;
  std::string buf(size_t(chunk), '\0');
  for (;;) {
    auto r = file.Read(buf.data(), chunk);
    // Bytes are taken before the error is looked at, so data that arrives together with end of
    // file still counts.
    out.append(buf.data(), size_t(r.value));
    if (r.err == platform::ErrEOF()) return out;
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) return out;
  }
}

// Both copies come from the same byte pattern, so a test can state its expectation in resource
// positions whichever copy it reads.
class CacheReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(complete(), resourceBytes(0, 5000));
    testsupport::WriteFile(dir / "a.mp4###.1000.4999.5000.ok", resourceBytes(1000, 5000));
  }
  std::string complete() const { return dir / "a.mp4"; }
  // Must describe the file SetUp writes, since tests hand this record straight to the reader. Both
  // ends are inclusive, hence the size 4999 - 1000 + 1 = 4000.
  VCFileInfo rangeCopy() const { return {"a.mp4###.1000.4999.5000.ok", 4000, 5000, 1000, 4999, VCF_STATE_OK, {}}; }

  testsupport::TempDir dir;
  testsupport::TempDir logDir;
  // Built from logDir, so it has to be declared after it: members are initialised in declaration
  // order.
  vesktest::CapturedLog log{logDir};
};

// Each window lies inside the copy, whose own first byte is resource byte 1000. An open end runs
// to byte 4999, and a suffix counts from the resource's end: the last 500 bytes start at 5000 -
// 500 = 4500. The last two rows touch the copy's first and last byte.
TEST_F(CacheReaders, RangeCopyWindows) {
  const struct {
    int64_t start, end;
    int64_t from, to;  // resource bytes delivered, [from, to)
  } cases[] = {
      {2000, -1, 2000, 5000},
      {-1, 500, 4500, 5000},
      {2000, 2999, 2000, 3000},
      {1000, -1, 1000, 5000},
      {4999, 4999, 4999, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
    auto created = CreateVRangeLocalFile(dir.path(), rangeCopy(), ByteRange::FromPair(c.start, c.end), log.Agent());
    ASSERT_FALSE(created.err) << created.err.Text();
    auto& file = *created.value;
    EXPECT_EQ(file.Len().value, c.to - c.from);
    EXPECT_EQ(readAll(file, 32768), resourceBytes(c.from, c.to));
    EXPECT_EQ(file.Len().value, c.to - c.from);  // does not shrink while reading
    // The temporary buffer lives until the whole call has finished. End of file has to be
    // repeatable: a further read gives 0 bytes and the same error.
    auto again = file.Read(std::string(16, '\0').data(), 16);
    EXPECT_EQ(again.value, 0);
    EXPECT_EQ(again.err, platform::ErrEOF());
    EXPECT_FALSE(file.Close());
  }
  EXPECT_NE(log.Text().find("CreateVRangeLocalFile file:a.mp4###.1000.4999.5000.ok\n"), std::string::npos);
  EXPECT_NE(log.Text().find("VRangeLocalFile Close:" + (dir / "a.mp4###.1000.4999.5000.ok") + "\n"),
            std::string::npos);
}

// The copy lacks bytes 0 to 999, which rules out the whole resource, a start at 500 and a suffix
// of 4500 (it starts at 500 as well). An end of 5500 is refused rather than cut to 4999, unlike in
// the reader of the whole copy.
TEST_F(CacheReaders, RangeCopyRefusesWindowsItDoesNotHold) {
  const struct {
    int64_t start, end;
  } cases[] = {{-1, -1}, {500, -1}, {-1, 4500}, {2000, 5500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
    auto created = CreateVRangeLocalFile(dir.path(), rangeCopy(), ByteRange::FromPair(c.start, c.end), log.Agent());
    EXPECT_EQ(created.value, nullptr);
    EXPECT_EQ(created.err, verrors::UNKOWN);
  }
  // The window is one the copy holds, so this failure comes from the directory. Only the presence
  // of an error is required, not a particular code.
  auto missing = CreateVRangeLocalFile(dir / "gone", rangeCopy(), ByteRange::FromPair(2000, -1), log.Agent());
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_TRUE(missing.err);
}

TEST_F(CacheReaders, RangeCopyAnswers) {
  auto file = std::move(CreateVRangeLocalFile(dir.path(), rangeCopy(), ByteRange::FromPair(2000, -1), log.Agent()).value);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(VCacheFileIOCtrlString(*file, VCF_OP_HIT_MODE).value, "hit");
  auto code = VCacheFileIOCtrlString(*file, VCF_OP_HTTP_CODE);
  EXPECT_EQ(code.value, "");
  EXPECT_EQ(code.err, verrors::NOT_SUPPORT);
  // The total is that of the resource, neither the copy's 4000 bytes nor the window's 3000.
  EXPECT_EQ(VCacheFileIOCtrlInt64(*file, VCF_OP_TOTAL_LENGTH).value, 5000);
  EXPECT_EQ(file->Seek(0, 0).err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file->Write("x", 1).value, -1);
  EXPECT_EQ(file->Write("x", 1).err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file->GetFullName(), dir / "a.mp4###.1000.4999.5000.ok");
  EXPECT_FALSE(file->Close());
}

// An end past the file is cut to its last byte: 4000 to 9999 gives the 1000 bytes up to 4999. The
// 777-byte reads don't divide these windows evenly, so the last read of each is a short one.
TEST_F(CacheReaders, CompleteCopyDeliversExactlyTheRequestedRange) {
  const struct {
    int64_t start, end;
    int64_t from, to;
    bool seekFails;
  } cases[] = {
      {-1, -1, 0, 5000, false},     {2000, -1, 2000, 5000, false}, {-1, 500, 4500, 5000, false},
      {0, 99, 0, 100, false},       {2000, 2999, 2000, 3000, false}, {4000, 9999, 4000, 5000, false},
      {-1, 6000, 0, 5000, true},  // a suffix longer than the file is the whole file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
    auto created = CreateVRealReadCacheFile(complete(), log.Agent());
    ASSERT_FALSE(created.err);
    auto& file = *created.value;
    // An oversized suffix reports an error yet leaves the reader usable at position 0, so the
    // checks below hold for that row too.
    EXPECT_EQ(bool(file.SetRequestRange(ByteRange::FromPair(c.start, c.end))), c.seekFails);
    EXPECT_EQ(file.Len().value, c.to - c.from);
    EXPECT_EQ(readAll(file, 777), resourceBytes(c.from, c.to));
    EXPECT_EQ(file.Len().value, 0);
    EXPECT_FALSE(file.Close());
  }
  EXPECT_NE(log.Text().find("CreateVRealReadCacheFile file:" + complete() + "\n"), std::string::npos);
  EXPECT_NE(log.Text().find("VRealReadCacheFile Close:" + complete() + "\n"), std::string::npos);
}

// Seek takes 0 for an offset from the start and 2 for one from the end, so -100 lands on 4900.
// Moving changes Len, which is the size minus the position, but not the total length.
TEST_F(CacheReaders, CompleteCopyAnswersAndSeeks) {
  auto created = CreateVRealReadCacheFile(complete(), log.Agent());
  ASSERT_FALSE(created.err);
  auto& file = *created.value;
  EXPECT_EQ(VCacheFileIOCtrlString(file, VCF_OP_HIT_MODE).value, "hit");
  EXPECT_EQ(VCacheFileIOCtrlInt64(file, VCF_OP_TOTAL_LENGTH).value, 5000);
  EXPECT_EQ(file.Len().value, 5000);
  EXPECT_EQ(file.Seek(1000, 0).value, 1000);
  EXPECT_EQ(VCacheFileIOCtrlInt64(file, VCF_OP_TOTAL_LENGTH).value, 5000);
  EXPECT_EQ(file.Len().value, 4000);
  EXPECT_EQ(file.Seek(-100, 2).value, 4900);
  EXPECT_EQ(readAll(file, 4096), resourceBytes(4900, 5000));
  // Going past the end is accepted; Len then becomes 5000 - 6000 = -1000.
  EXPECT_EQ(file.Seek(6000, 0).value, 6000);
  EXPECT_EQ(file.Len().value, -1000);  // beyond the end: a length callers cannot use
  EXPECT_EQ(VCacheFileIOCtrlInt64(file, VCF_OP_HTTP_CODE).err, verrors::NOT_SUPPORT);
  EXPECT_EQ(file.Write("x", 1).err, verrors::NOT_SUPPORT);
  EXPECT_FALSE(file.Close());

  auto missing = CreateVRealReadCacheFile(dir / "nothing.mp4", log.Agent());
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_TRUE(missing.err);
}

// A sender that copies part of the window itself (sendfile) and then reads the rest.
std::string sendThenRead(VCacheFile& file, int64_t sent) {
  auto window = file.LocalWindow();
  EXPECT_TRUE(window.has_value());
  if (!window) return "";
  std::string out(size_t(sent), '\0');
  // pread takes an explicit offset and moves no position, so the reader learns of the copied bytes
  // only through Advance. Without that call the later reads would deliver them a second time.
  EXPECT_EQ(::pread(window->fd, out.data(), size_t(sent), off_t(window->offset)), ssize_t(sent));
  EXPECT_FALSE(file.Advance(sent));
  auto after = file.LocalWindow();
  EXPECT_EQ(after->offset, window->offset + sent);
  EXPECT_EQ(after->remaining, window->remaining - sent);
  return out + readAll(file, 1000);
}

// Window offsets count within the file, not the resource: byte 2000 sits at 2000 - 1000 = 1000 in
// the range copy but at 2000 in the whole one. After 700 of 2000 bytes are sent, the first window
// stands at offset 1700 with 1300 remaining, which plain reads then finish.
TEST_F(CacheReaders, LocalWindowsLetASenderCopyBytesDirectly) {
  auto range = std::move(CreateVRangeLocalFile(dir.path(), rangeCopy(), ByteRange::FromPair(2000, 3999), log.Agent()).value);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->LocalWindow()->offset, 1000);
  EXPECT_EQ(range->LocalWindow()->remaining, 2000);
  EXPECT_EQ(sendThenRead(*range, 700), resourceBytes(2000, 4000));
  EXPECT_EQ(range->Advance(1), ybase::yerror::INVALID_ARGS);  // nothing left to skip
  EXPECT_FALSE(range->Close());

  auto whole = std::move(CreateVRealReadCacheFile(complete(), log.Agent()).value);
  ASSERT_NE(whole, nullptr);
  EXPECT_FALSE(whole->SetRequestRange(ByteRange::FromPair(2000, 2999)));
  EXPECT_EQ(whole->LocalWindow()->offset, 2000);
  EXPECT_EQ(whole->LocalWindow()->remaining, 1000);
  EXPECT_EQ(sendThenRead(*whole, 400), resourceBytes(2000, 3000));
  EXPECT_FALSE(whole->Close());
}

// The bytes of an opened copy.
std::string contentOf(const VOpenCopies::Opened& opened) {
  std::string out(size_t(opened.info.size), '\0');
  EXPECT_EQ(platform::ReadAt(opened.file->handle(), 0, out.data(), opened.info.size).value, opened.info.size);
  return out;
}

// Opens the copy, changes the file under that path, then opens it again. An untouched file must
// give the same open file back, a removed one an error, and a replaced one the new content, never
// the old descriptor's bytes.
TEST_F(CacheReaders, KeptCopiesServeOnlyWhileTheirFileHasItsName) {
  if (platform::kOpenFileKeepsItsName) GTEST_SKIP() << "no copies are kept where open files cannot be replaced";
  const struct {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string after;  // the copy's bytes afterwards; empty: no copy
  } cases[] = {
      {"unchanged", [](const std::string&) {}, resourceBytes(0, 5000)},
      {"removed", [](const std::string& path) { ASSERT_FALSE(platform::RemoveFile(path)); }, ""},
      {"replaced",
       [&](const std::string& path) {
         testsupport::WriteFile(dir / "new", "fresh bytes");
         ASSERT_FALSE(platform::RenameFile(dir / "new", path));
       },
       "fresh bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the earlier ones remove or replace it.
    testsupport::WriteFile(complete(), resourceBytes(0, 5000));
    VOpenCopies copies(4);
    const auto first = copies.Open(complete());
    ASSERT_FALSE(first.err);
    c.change(complete());
    // Only the descriptor of a file that lost its name is let go.
    copies.ForgetRemoved();
    // The test's own reference counts as one, so a higher count means the store still holds the
    // file.
    EXPECT_EQ(first.value.file.use_count() > 1, c.name == "unchanged");
    const auto again = copies.Open(complete());
    if (c.after.empty()) {
      EXPECT_TRUE(again.err);
      continue;
    }
    ASSERT_FALSE(again.err);
    EXPECT_EQ(contentOf(again.value), c.after);
    // Comparing pointers is sound here because first keeps the old object alive, so a new one
    // can't take its address.
    EXPECT_EQ(again.value.file == first.value.file, c.name == "unchanged");
  }
}

TEST_F(CacheReaders, KeptCopiesAreFew) {
  testsupport::WriteFile(dir / "b", "b");
  testsupport::WriteFile(dir / "c", "c");
  // Opening is itself a use, so each check also makes its path the most recently used one.
  const auto keptAgain = [](VOpenCopies& copies, const std::string& path, const VOpenCopies::Opened& before) {
    return copies.Open(path).value.file == before.file;
  };
  VOpenCopies copies(2);
  const auto a = copies.Open(complete()).value;
  EXPECT_TRUE(keptAgain(copies, complete(), a));
  const auto b = copies.Open(dir / "b").value;
  const auto c = copies.Open(dir / "c").value;  // lets the least recently used, a, go
  EXPECT_TRUE(keptAgain(copies, dir / "c", c));
  // With b used last, reopening the first copy below takes the place of c. That leaves Forget as
  // the reason why b is no longer kept.
  EXPECT_TRUE(keptAgain(copies, dir / "b", b));
  EXPECT_FALSE(keptAgain(copies, complete(), a));
  copies.Forget(dir / "b");
  EXPECT_FALSE(keptAgain(copies, dir / "b", b));

  // With a limit of 0 each Open still works, but nothing stays for the next one.
  VOpenCopies none(0);
  const auto once = none.Open(complete()).value;
  EXPECT_FALSE(keptAgain(none, complete(), once));
}

// Two readers share one descriptor while each tracks its own position. Three alternating 700-byte
// reads move each of them 2100 bytes, to 2100 and 3100; a position shared through the descriptor
// would mix the two streams.
TEST_F(CacheReaders, ReadersOfOneKeptCopyKeepTheirOwnPositions) {
  VOpenCopies copies(4);
  auto first = std::move(FindVRealReadCacheFile(complete(), copies, log.Agent()).value);
  auto second = std::move(FindVRealReadCacheFile(complete(), copies, log.Agent()).value);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->LocalWindow()->fd, second->LocalWindow()->fd);
  EXPECT_FALSE(second->SetRequestRange(ByteRange::FromPair(1000, -1)));
  std::string a, b;
  char buf[700];
  for (int i = 0; i < 3; ++i) {
    a.append(buf, size_t(first->Read(buf, sizeof buf).value));
    b.append(buf, size_t(second->Read(buf, sizeof buf).value));
  }
  EXPECT_EQ(a, resourceBytes(0, 2100));
  EXPECT_EQ(b, resourceBytes(1000, 3100));
  // The first reader's close leaves the shared descriptor to the second.
  EXPECT_FALSE(first->Close());
  EXPECT_EQ(readAll(*second, 1000), resourceBytes(3100, 5000));
  EXPECT_FALSE(second->Close());
}

}  // namespace
}  // namespace vesk
