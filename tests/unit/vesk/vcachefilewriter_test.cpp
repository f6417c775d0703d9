/*
 * Checks how a download is stored: it grows under a temporary ".down" name that carries its range
 * and total, and closing it either publishes it or removes it. A test creates a writer from the
 * fixture's environment, feeds it bytes, closes it, and then judges the result by the names left
 * in the copy directory, the recorded uses and the log text. Close reports no error even when the
 * copy is thrown away, so its return value says nothing about publication. Tests about age or
 * slowness swap in a manual clock; the others keep the environment's own.
 */
#include "vesk/store/vcachefilewriter.h"

#include <gtest/gtest.h>

#include "../../support/testutil.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "vesk/store/vopencopies.h"
#include "store_testutil.h"
#include "vesk/verrors/verrors.h"

namespace vesk {
namespace {

using ybase::yutil::ByteRange;

using vesktest::kSecond;

class CacheFileWriter : public ::testing::Test {
 protected:
  // Take hands over what was recorded since the previous call and empties the record, which is why
  // table cases can each expect exactly one use.
  std::vector<std::string> uses() { return recordedUses.Take(); }
  std::vector<nlohmann::json> takeReports(const std::string& eventId) { return recordedReports.Take(eventId); }
  // The store's environment with the time of `clock`.
  VStoreEnv envAt(const VClock& clock) {
    // The copy stores just the address of the clock, so the clock has to outlive every writer made
    // from this environment.
    VStoreEnv at = env;
    at.clock = &clock;
    return at;
  }
  // The full name as the tee builds it: cache directory text + key.
  std::string fullName() const { return dir.path() + platform::NativePath("/1a2b//v/a.mp4"); }
  // fullName() keeps the double slash of the key, while this is the plain path of the same
  // directory. Published uses are compared in this form, log lines in the other.
  std::string copyDir() const { return dir / "1a2b/v"; }
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& e : platform::ReadDirSorted(copyDir()).value) names.push_back(e.name);
    return names;
  }

  testsupport::TempDir dir;
  testsupport::TempDir logDir;
  vesktest::CapturedLog log{logDir};
  vesktest::RecordedUses recordedUses;
  vesktest::RecordedReports recordedReports;
  // Built from dir and the two recorders, so it must stay declared after them.
  VStoreEnv env = vesktest::StoreEnv(dir.path(), "http://127.0.0.1:1", recordedUses, recordedReports);
};

TEST_F(CacheFileWriter, CloseCommitsOnlyTheExactByteCount) {
  // A -1 stands for an absent bound. {-1, 500} asks for the last 500 bytes: 5000 - 500 = 4500,
  // hence 4500-4999. {0, 99} is extended to 0-4999, which is the whole resource, so it needs 5000
  // bytes and is published under the plain name instead of an ".ok" name.
  const struct {
    int64_t start, end, total;
    int64_t written;
    std::string downName;
    std::string published;  // "" when the file is deleted
    std::string logLine;
  } cases[] = {
      {2000, -1, 5000, 3000, "a.mp4###.2000.4999.5000.down", "a.mp4###.2000.4999.5000.ok",
       "/1a2b//v/a.mp4###.2000.4999.5000.ok, cache range ok \n"},
      {-1, -1, 5000, 5000, "a.mp4###.0.4999.5000.down", "a.mp4", "/1a2b//v/a.mp4, cache total file ok \n"},
      {0, 99, 5000, 5000, "a.mp4###.0.4999.5000.down", "a.mp4", "/1a2b//v/a.mp4, cache total file ok \n"},
      {-1, 500, 5000, 500, "a.mp4###.4500.4999.5000.down", "a.mp4###.4500.4999.5000.ok",
       "/1a2b//v/a.mp4###.4500.4999.5000.ok, cache range ok \n"},
      // the end is extended to the last byte: the 1000 asked-for bytes are not enough
      {2000, 2999, 5000, 1000, "a.mp4###.2000.4999.5000.down", "",
       "/1a2b//v/a.mp4###.2000.4999.5000.down, remove, cache not complete\n"},
      {2000, -1, 5000, 2999, "a.mp4###.2000.4999.5000.down", "",
       "/1a2b//v/a.mp4###.2000.4999.5000.down, remove, cache not complete\n"},
      {2000, -1, 5000, 3001, "a.mp4###.2000.4999.5000.down", "",
       "/1a2b//v/a.mp4###.2000.4999.5000.down, remove -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end << " wrote " << c.written);
    auto created = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(c.start, c.end), c.total, log.Agent());
    ASSERT_FALSE(created.err) << created.err.Text();
    auto& writer = *created.value;
    // The temporary file exists as soon as the writer does, before a byte is written.
    EXPECT_EQ(copies(), std::vector<std::string>{c.downName});
    const std::string body(size_t(c.written), 'b');
    // 3000 bytes go in as 1024, 1024 and 952. In the 3001 case the surplus byte is accepted too,
    // and the excess only shows when Close compares the count.
    for (int64_t off = 0; off < c.written; off += 1024) {
      const int64_t n = std::min<int64_t>(1024, c.written - off);
      EXPECT_EQ(writer.Write(body.data() + off, n).value, n);
    }
    EXPECT_EQ(writer.Len().value, c.written);
    EXPECT_FALSE(writer.Close());
    if (c.published.empty()) {
      EXPECT_TRUE(copies().empty());
      // A discarded download must not be recorded as a use.
      EXPECT_TRUE(uses().empty());
    } else {
      EXPECT_EQ(copies(), std::vector<std::string>{c.published});
      EXPECT_EQ(testsupport::ReadFile(copyDir() + platform::kPathSeparator + c.published), body);
      EXPECT_EQ(uses(), std::vector<std::string>{copyDir() + platform::kPathSeparator + c.published});
      // The cases share one directory, and the next one expects to find nothing but its own
      // ".down" file.
      ASSERT_FALSE(platform::RemoveFile(copyDir() + platform::kPathSeparator + c.published));
    }
    EXPECT_NE(log.Text().find(dir.path() + platform::NativePath(c.logLine)), std::string::npos);
  }
  EXPECT_NE(log.Text().find("VCacheFileWriter Close:" + fullName() + "\n"), std::string::npos);
}

// Another process cuts or grows the download file: the writer notices at
// its next write or before publishing, and never publishes it.
TEST_F(CacheFileWriter, FileChangedByAnotherProcessIsNotPublished) {
  const struct {
    const char* name;
    // The writer expects 10 bytes in two writes of 5. Size 0 contradicts the 5 already written, 4
    // is short of the finished 10, and 12 is beyond it.
    int64_t changeTo;  // the file's size after the change
    bool beforeLastWrite;
  } cases[] = {
      {"cut before the last write", 0, true},
      {"cut after the last write", 4, false},
      {"grown after the last write", 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::move(CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(-1, -1), 10, log.Agent()).value);
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->Write("01234", 5).err);
    // As another process would: through a descriptor of its own.
    const auto change = [&] {
      // A separate open file leaves the writer's own descriptor and count untouched, so the writer
      // can learn of the change only by looking at the file itself.
      auto other = platform::File::Open(writer->TempName(), platform::kOpenWrite);
      ASSERT_FALSE(other.err);
      ASSERT_FALSE(other.value.Truncate(c.changeTo));
    };
    if (c.beforeLastWrite) change();
    // Only a change made before this write can fail it; the later ones are left for Close to find.
    EXPECT_EQ(bool(writer->Write("56789", 5).err), c.beforeLastWrite);
    if (!c.beforeLastWrite) change();
    EXPECT_FALSE(writer->Close());
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(uses().empty());
  }
}

TEST_F(CacheFileWriter, TheCompleteCopyReplacesRangeCopies) {
  // "a.mp4x" begins with "a.mp4" but is another resource, so matching on the bare prefix would
  // delete too much. The ".down" entry stands for a range that is still being filled.
  for (const char* name : {"a.mp4###.1000.4999.5000.ok", "a.mp4###.2000.4999.5000.ok", "a.mp4###.3000.4999.5000.down",
                           "a.mp4x###.0.9.10.ok", "b.mp4###.0.9.10.ok"}) {
    testsupport::WriteFile(copyDir() + platform::kPathSeparator + name, "x");
  }
  auto created = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(-1, -1), 5000, log.Agent());
  ASSERT_FALSE(created.err) << created.err.Text();
  EXPECT_EQ(created.value->Write(std::string(5000, 'w').data(), 5000).value, 5000);
  EXPECT_FALSE(created.value->Close());
  // A fill in progress and other resources' copies stay.
  EXPECT_EQ(copies(), (std::vector<std::string>{"a.mp4", "a.mp4###.3000.4999.5000.down", "a.mp4x###.0.9.10.ok",
                                                "b.mp4###.0.9.10.ok"}));
}

TEST_F(CacheFileWriter, PublishingLetsGoOfTheKeptCopyItReplaces) {
  if (platform::kOpenFileKeepsItsName) GTEST_SKIP() << "no copies are kept where open files cannot be replaced";
  auto created = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(-1, -1), 5000, log.Agent());
  ASSERT_FALSE(created.err) << created.err.Text();
  // The copy is opened under the cleaned path, with the double slash of the key collapsed.
  // Publishing has to find the kept copy under this same name.
  const std::string served = platform::CleanPath(fullName());
  testsupport::WriteFile(served, "older copy");
  const auto older = env.openCopies->Open(served);
  ASSERT_FALSE(older.err);
  ASSERT_EQ(older.value.file.use_count(), 2);  // kept, and held here
  EXPECT_EQ(created.value->Write(std::string(5000, 'w').data(), 5000).value, 5000);
  EXPECT_FALSE(created.value->Close());
  // Only the reference held by this test is left. Had the store kept its own, a later open could
  // still be given the bytes of the replaced file.
  EXPECT_EQ(older.value.file.use_count(), 1);
}

TEST_F(CacheFileWriter, RefusesRangesWithoutKnownBytes) {
  const struct {
    // In order: total unknown, total zero, a start one past the last byte (4999), and a suffix
    // longer than the resource.
    int64_t start, end, total;
  } cases[] = {{0, -1, -1}, {-1, -1, 0}, {5000, -1, 5000}, {-1, 6000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.end << "/" << c.total);
    auto created = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(c.start, c.end), c.total, log.Agent());
    EXPECT_EQ(created.value, nullptr);
    EXPECT_EQ(created.err, verrors::UNKOWN);
    // The refusal comes before anything is created on disk, the copy directory included.
    EXPECT_FALSE(platform::PathExists(copyDir()));
  }
  // The text is start, "-", end, "/" and total. With a total of -1 the last byte works out as -1 -
  // 1 = -2, which gives "0--2/-1".
  EXPECT_NE(log.Text().find("CreateVCacheFileWriter size " + fullName() + ",0--2/-1\n"), std::string::npos);
}

TEST_F(CacheFileWriter, StaleDownloadRule) {
  const int64_t modified = 1700000000;
  const struct {
    int64_t age;  // seconds between the file's time and now
    bool replaced;
  } cases[] = {{30, false}, {60, false}, {61, true}, {-60, true}};
  const std::string down = copyDir() + platform::NativePath("/a.mp4###.2000.4999.5000.down");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    testsupport::WriteFile(down, "earlier bytes");
    // Set after the write, since writing the file would renew its time.
    ASSERT_FALSE(platform::SetFileTimes(down, modified * kSecond));
    vesktest::ManualClock clock(modified + c.age);
    auto created = CreateVCacheFileWriter(envAt(clock), fullName(), ByteRange::FromPair(2000, -1), 5000, log.Agent());
    if (c.replaced) {
      ASSERT_NE(created.value, nullptr);
      // The new writer starts from an empty file and does not continue the earlier bytes.
      EXPECT_EQ(testsupport::ReadFile(down), "");
      EXPECT_NE(log.Text().find("remove pre download file:" + dir.path() + platform::NativePath("/1a2b//v/a.mp4###.2000.4999.5000.down\n")),
                std::string::npos);
      // Nothing was written, so this removes the ".down" file.
      EXPECT_FALSE(created.value->Close());
    } else {
      EXPECT_EQ(created.value, nullptr);
      EXPECT_EQ(created.err, verrors::UNKOWN);
      EXPECT_EQ(testsupport::ReadFile(down), "earlier bytes");
      EXPECT_NE(log.Text().find("maybe in download file:" + dir.path() + platform::NativePath("/1a2b//v/a.mp4###.2000.4999.5000.down\n")),
                std::string::npos);
    }
  }
}

// A directory where a download must write or publish its file (requests for
// paths below those names made them) never stops the copy for good.
TEST_F(CacheFileWriter, DirectoriesInTheWayOfACopy) {
  const struct {
    const char* what;
    // A directory at the range copy's or the download's name may be cleared with its contents,
    // because those names belong to this resource alone. "a.mp4/x.ts" is different: it is a copy
    // in its own right and has to survive.
    std::vector<std::string> made;  // below the copy directory; a name ending in "/" is a directory
    int64_t start;
    bool written;
    std::string published;
    std::vector<std::string> stays;  // below the copy directory
  } cases[] = {
      {"empty directory at the copy's name", {"a.mp4/"}, -1, true, "a.mp4", {}},
      {"directory at the download's name", {"a.mp4###.0.9.10.down/z.mp4"}, -1, true, "a.mp4", {}},
      {"directory at the range copy's name", {"a.mp4###.4.9.10.ok/x.ts"}, 4, true, "a.mp4###.4.9.10.ok", {}},
      // What it holds are copies of other resources: not cached this time.
      {"directory holding a copy at the copy's name", {"a.mp4/x.ts"}, -1, false, "", {"a.mp4/x.ts"}},
      {"range copy beside such a directory", {"a.mp4/x.ts"}, 4, true, "a.mp4###.4.9.10.ok", {"a.mp4/x.ts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts without the files and directories of the one before.
    ASSERT_FALSE(platform::RemoveAll(copyDir()));
    for (const auto& name : c.made) {
      const std::string path = copyDir() + platform::NativePath("/" + name);
      if (name.ends_with("/")) {
        ASSERT_FALSE(platform::MakeDirAll(path));
      } else {
        ASSERT_FALSE(platform::MakeDirAll(platform::SplitPath(path).first));
        testsupport::WriteFile(path, "other");
      }
    }
    auto created = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(c.start, -1), 10, log.Agent());
    ASSERT_EQ(created.value != nullptr, c.written) << created.err.Text();
    if (c.written) {
      // Start 4 leaves 10 - 4 = 6 bytes; an absent start of -1 counts as 0 and leaves all 10. The
      // file holds the written bytes from its own offset 0, so "012345" is expected for the range
      // copy.
      const int64_t length = 10 - std::max<int64_t>(c.start, 0);
      EXPECT_EQ(created.value->Write("0123456789", length).value, length);
      EXPECT_FALSE(created.value->Close());
      EXPECT_EQ(testsupport::ReadFile(copyDir() + platform::kPathSeparator + c.published),
                std::string("0123456789", size_t(length)));
    } else {
      EXPECT_EQ(created.err, verrors::UNKOWN);
      EXPECT_NE(log.Text().find("CreateVCacheFileWriter " + fullName() + " is a directory\n"), std::string::npos);
    }
    for (const auto& name : c.stays) {
      // The bystander must keep its contents, not merely its name.
      EXPECT_EQ(testsupport::ReadFile(copyDir() + platform::NativePath("/" + name)), "other") << name;
    }
  }
}

TEST_F(CacheFileWriter, ReportsChunksSlowerThan100ms) {
  // Exactly 100 ms is not yet slow, so the first pair expects no report.
  for (const auto& [step, reports] : {std::pair{100, 0}, std::pair{150, 1}}) {
    SCOPED_TRACE(step);
    vesktest::ManualClock clock(1700000000);
    // The step is in nanoseconds: 150 ms become 150000000.
    clock.steadyStep = step * 1000000;
    auto writer = std::move(CreateVCacheFileWriter(envAt(clock), fullName(), ByteRange::FromPair(-1, -1), 10, log.Agent()).value);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->Write("0123456789", 10).value, 10);
    const auto slow = takeReports("diskslow");
    ASSERT_EQ(slow.size(), size_t(reports));
    if (reports) {
      EXPECT_EQ(slow[0]["reason"], fullName());
    }
    EXPECT_FALSE(writer->Close());
  }
}

// A writer its owner drops without Close settles its file all the same: an
// incomplete download leaves no ".down" behind, a complete one is published.
TEST_F(CacheFileWriter, DroppedWriterSettlesItsFile) {
  {
    // The inner block ends the writer's life without Close. With 5 of 10 bytes its file has to be
    // gone afterwards, which also keeps a fresh ".down" from refusing the second writer below.
    auto writer = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(-1, -1), 10, log.Agent());
    ASSERT_FALSE(writer.err);
    EXPECT_EQ(writer.value->Write("01234", 5).value, 5);
    EXPECT_EQ(copies(), std::vector<std::string>{"a.mp4###.0.9.10.down"});
  }
  EXPECT_TRUE(copies().empty());
  {
    auto writer = CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(-1, -1), 10, log.Agent());
    ASSERT_FALSE(writer.err);
    EXPECT_EQ(writer.value->Write("0123456789", 10).value, 10);
  }
  EXPECT_EQ(copies(), std::vector<std::string>{"a.mp4"});
  // Publishing through destruction records the use just as Close does.
  EXPECT_EQ(uses(), std::vector<std::string>{copyDir() + platform::kPathSeparator + "a.mp4"});
}

TEST_F(CacheFileWriter, AnswersOfTheWriter) {
  auto writer = std::move(CreateVCacheFileWriter(env, fullName(), ByteRange::FromPair(-1, -1), 10, log.Agent()).value);
  ASSERT_NE(writer, nullptr);
  const auto hit = writer->IOCtrl(VCF_OP_HIT_MODE);
  // A writer has no hit mode of its own: the answer is an empty value without an error, so callers
  // must check which type they got.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(hit.value));
  EXPECT_FALSE(hit.err);
  char buf[4];
  EXPECT_TRUE(writer->Read(buf, sizeof buf).err);  // nothing to read at the end it writes at
  EXPECT_EQ(writer->GetFullName(), fullName());
  EXPECT_FALSE(writer->Close());
}

}  // namespace
}  // namespace vesk
