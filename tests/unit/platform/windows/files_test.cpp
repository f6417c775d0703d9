// File behaviour the cache relies on that Windows gives only when asked for:
// names outside the ANSI code page, replacing or removing a file that is
// still open, and the single-instance lock.
#include <gtest/gtest.h>

#include <string>

#include "../../../support/testutil.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/io.h"

namespace platform {
namespace {

std::string readAll(File& file) {
  auto text = ReadAll(file);
  EXPECT_FALSE(text.err) << text.err.Text();
  return text.value;
}

void writeFile(const std::string& path, const std::string& text) {
  auto created = File::Open(path, kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_FALSE(created.err) << created.err.Text();
  ASSERT_EQ(created.value.Write(text.data(), int64_t(text.size())).value, int64_t(text.size()));
}

TEST(WindowsFiles, NamesOutsideTheAnsiCodePage) {
  testsupport::TempDir dir;
  const std::string home = dir / "Zoë/张伟/.vesk/cache";
  ASSERT_FALSE(MakeDirAll(home));
  const std::string name = home + "\\视频.mp4";
  writeFile(name, "bytes");
  EXPECT_EQ(ReadWholeFile(name).value, "bytes");
  const auto listed = ReadDirSorted(home);
  ASSERT_FALSE(listed.err);
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].name, "视频.mp4");
}

// A copy being served can be replaced by a newer one or removed by the
// cleaner; its reader keeps the bytes it opened.
TEST(WindowsFiles, OpenFilesCanBeReplacedAndRemoved) {
  testsupport::TempDir dir;
  const std::string published = dir / "a.mp4";
  writeFile(published, "old copy");
  auto reader = File::OpenRead(published);
  ASSERT_FALSE(reader.err) << reader.err.Text();

  writeFile(dir / "a.mp4.down", "new copy");
  ASSERT_FALSE(RenameFileDurably(dir / "a.mp4.down", published));
  EXPECT_EQ(ReadWholeFile(published).value, "new copy");

  auto second = File::OpenRead(published);
  ASSERT_FALSE(second.err);
  ASSERT_FALSE(RemoveFile(published));
  // The name is free at once, while the file is still open.
  EXPECT_FALSE(PathExists(published));
  writeFile(published, "third copy");
  EXPECT_EQ(ReadWholeFile(published).value, "third copy");

  EXPECT_EQ(readAll(reader.value), "old copy");
  EXPECT_EQ(readAll(second.value), "new copy");
}

TEST(WindowsInstanceLock, NamedMutexHasOneHolder) {
  const std::string name = "vesk-test-lock-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto first = InstanceLock::Acquire(name);
  ASSERT_EQ(first.state(), InstanceLock::State::kHeld);
  EXPECT_EQ(InstanceLock::Acquire(name).state(), InstanceLock::State::kTakenByOther);
  first.Release();
  EXPECT_EQ(InstanceLock::Acquire(name).state(), InstanceLock::State::kHeld);
}

}  // namespace
}  // namespace platform
