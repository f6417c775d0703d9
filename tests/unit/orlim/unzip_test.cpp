/*
 * Extracts archives built for each test and checks the result on disk, the returned error and the
 * log. The destination usually holds an old file beforehand, which shows whether unzip left it
 * alone, replaced it or removed it. The tests tell two kinds of failure apart: an archive that
 * can't be opened, or that states more than the disk has free, leaves the old directory as it was,
 * while a failure during extraction leaves no directory at all. Names, permission bits and stated
 * sizes are covered separately.
 */
#include "orlim/unzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "orlim_testutil.h"
#include "platform/sysinfo.h"

namespace {

namespace fs = std::filesystem;
using orlimtest::ZipEntry;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link shows up as one and fails the S_ISREG check. A
  // missing path gives 0, which no existing file has, because the type bits are never all clear.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Each case extracts into root/dest, which holds old.txt beforehand; paths
// are relative to root, "{root}" in a name stands for root itself.
TEST(Unzip, Archives) {
  // Backslashes count as separators when a name is judged. "a\..\..\y" goes into a, up twice and
  // so out of dest, and is refused. "a\..x/../../y" goes into a and ..x, up twice and ends at
  // dest/y; split at slashes alone, it would have climbed out to root/y.
  const struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool ok;
    std::map<std::string, std::string> files;  // path -> content, must exist
    std::vector<std::string> dirs;             // must exist as directories
    std::vector<std::string> absent;           // must not exist
  } cases[] = {
      {"file in a subdirectory", {{"a/b.txt", "hello"}}, true, {{"dest/a/b.txt", "hello"}}, {"dest/a"}, {"dest/old.txt"}},
      {"directory entry", {{"d/", ""}, {"d/e/", ""}}, true, {}, {"dest/d", "dest/d/e"}, {"dest/old.txt"}},
      {"name that climbs back in", {{"x/../in.txt", "in"}}, true, {{"dest/in.txt", "in"}}, {}, {}},
      {"name that climbs out", {{"../x", "out"}}, false, {}, {}, {"x"}},
      {"climbing with backslashes", {{"a\\..\\..\\y", "out"}}, false, {}, {}, {"y", "dest/a\\..\\..\\y"}},
      {"backslashes hiding a climb out", {{"a\\..x/../../y", "in"}}, true, {{"dest/y", "in"}}, {}, {"y"}},
      {"absolute name", {{"{root}/abs.txt", "out"}}, false, {}, {}, {"abs.txt", "dest/abs.txt"}},
      {"drive letter", {{"C:/w.txt", "out"}}, false, {}, {}, {"dest/C:", "dest/C:/w.txt"}},
      {"failure after good entries leaves no partial directory",
       {{"upgrade.ok", ""}, {"../late", "x"}},
       false,
       {},
       {},
       {"late", "dest"}},
      {"symlink entry becomes a plain file",
       {{"link", "/etc/passwd", S_IFLNK | 0777}},
       true,
       {{"dest/link", "/etc/passwd"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    WriteFile(root / "dest/old.txt", "old");
    std::vector<ZipEntry> entries = c.entries;
    for (auto& e : entries) {
      // The real path is known only once the directory exists, so the 6 characters of "{root}" are
      // replaced here.
      if (auto at = e.name.find("{root}"); at != std::string::npos) e.name.replace(at, 6, root.path());
    }
    orlimtest::WriteZip(root / "in.zip", entries);

    const platform::Error err = orlim::unzip(root / "in.zip", root / "dest");
    // An Error converts to true when something failed, hence the negated `ok`.
    EXPECT_EQ(bool(err), !c.ok) << err.Text();
    for (const auto& [path, content] : c.files) {
      EXPECT_TRUE(S_ISREG(modeOf(root / path))) << path;
      EXPECT_EQ(ReadFile(root / path), content) << path;
    }
    for (const auto& dir : c.dirs) EXPECT_TRUE(S_ISDIR(modeOf(root / dir))) << dir;
    // Paths such as "x" lie beside dest, where a name that climbs out would have put its file.
    for (const auto& path : c.absent) EXPECT_EQ(modeOf(root / path), 0u) << path;
  }
}

// Modes in the archive pass through the umask like those of other new files, so the expected
// values are computed from the current one. Under a umask of 022, nomode.txt ends as 0644 and sub
// as 0755.
TEST(Unzip, PermissionBits) {
  const mode_t mask = orlimtest::CurrentUmask();
  TempDir root;
  orlimtest::WriteZip(root / "in.zip", {
                                           {"tool.sh", "#!/bin/sh\n", S_IFREG | 0755},
                                           {"readonly.txt", "r", S_IFREG | 0444},
                                           {"nomode.txt", "n", S_IFREG},
                                           {"locked/", "", S_IFDIR | 0555},
                                           {"locked/inside.txt", "i", S_IFREG | 0644},
                                           {"sub/setuid", "s", S_IFREG | 04755},
                                       });
  ASSERT_FALSE(orlim::unzip(root / "in.zip", root / "dest"));
  const struct {
    const char* path;
    mode_t mode;
  } want[] = {
      {"tool.sh", 0755},
      {"readonly.txt", 0444},
      {"nomode.txt", 0666},   // no bits recorded: the usual default
      {"locked", 0755},       // the owner keeps full access to fill the directory
      {"locked/inside.txt", 0644},
      {"sub", 0777},          // parents made for a file can be searched
      {"sub/setuid", 0755},   // only permission bits are taken over
  };
  for (const auto& w : want) {
    // The mask 07777 keeps the setuid bit in the comparison: sub/setuid would fail if its 04755
    // were taken over whole.
    EXPECT_EQ(modeOf(root / ("dest/" + std::string(w.path))) & 07777, w.mode & ~mask) << w.path;
  }
}

// The first three archives can't be opened, so the old directory survives. The checksum error
// shows up only while unpacking, when the old directory is already gone. An empty archive
// succeeds, but it too removes the old directory and creates none.
TEST(Unzip, DamagedOrMissingArchiveChangesNothingOrFails) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> write;
    bool ok;
    bool destKept;
  } cases[] = {
      {"missing archive", [](const std::string&) {}, false, true},
      {"not a zip file", [](const std::string& p) { WriteFile(p, "this is no archive"); }, false, true},
      {"zero-length file", [](const std::string& p) { WriteFile(p, ""); }, false, true},
      {"checksum mismatch",
       [](const std::string& p) {
         orlimtest::WriteCorruptZip(p, {{"upgrade.ok", ""}, {"data.bin", "content whose checksum will not match"}});
       },
       false,
       false},
      {"empty archive", orlimtest::WriteEmptyZip, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    WriteFile(root / "dest/old.txt", "old");
    // Writes nothing in the first case, so in.zip doesn't exist there.
    c.write(root / "in.zip");
    const platform::Error err = orlim::unzip(root / "in.zip", root / "dest");
    EXPECT_EQ(bool(err), !c.ok) << err.Text();
    // Kept untouched, or gone with nothing created in its place.
    EXPECT_EQ(fs::exists(root / "dest/old.txt"), c.destKept);
    EXPECT_EQ(fs::exists(root / "dest"), c.destKept);
  }
}

// An archive cannot make the launcher fill the disk: one that states more
// than the volume has free changes nothing, and an entry that holds more than
// it states stops the extraction.
TEST(Unzip, SizesAreHeldToTheStatedOnes) {
  TempDir root;
  WriteFile(root / "dest/old.txt", "old");
  const auto free = platform::QueryVolumeSpace(root.path());
  // Without a figure for the free space, the number of entries below would mean nothing, so the
  // test stops here.
  ASSERT_FALSE(free.err);
  constexpr uint32_t kStated = 0xfffffff0;  // the most a plain entry can state
  // With 10 GiB free the division gives 2, so 4 entries together state just under 16 GiB, although
  // each holds one byte.
  std::vector<ZipEntry> many;
  // At least 4 GiB more than is free, whatever other programs do meanwhile.
  for (uint64_t i = 0; i < free.value.free / kStated + 2; ++i) many.push_back({"f" + std::to_string(i), "x"});
  orlimtest::WriteZip(root / "big.zip", many);
  orlimtest::SetStatedSizes(root / "big.zip", kStated);
  const platform::Error tooBig = orlim::unzip(root / "big.zip", root / "dest");
  ASSERT_TRUE(tooBig);
  EXPECT_NE(tooBig.Text().find("free"), std::string::npos) << tooBig.Text();
  // The sizes are added up before the old directory is touched, so its file must still be there.
  EXPECT_EQ(ReadFile(root / "dest/old.txt"), "old");

  // Both entries will state 100 bytes. a.txt holds exactly that and passes; bomb.bin holds 1048576
  // and must be stopped, and the error has to name it.
  orlimtest::WriteZip(root / "bomb.zip", {{"a.txt", std::string(100, 'a')}, {"bomb.bin", std::string(1 << 20, 'b')}});
  orlimtest::SetStatedSizes(root / "bomb.zip", 100);
  const platform::Error bomb = orlim::unzip(root / "bomb.zip", root / "dest");
  ASSERT_TRUE(bomb);
  EXPECT_NE(bomb.Text().find("larger than stated: bomb.bin"), std::string::npos) << bomb.Text();
  // a.txt had been unpacked by then, and it goes with the rest of the directory.
  EXPECT_FALSE(fs::exists(root / "dest"));
}

// The cause must be readable in the error text, not just the fact that extraction failed.
TEST(Unzip, ChecksumMismatchIsNamed) {
  TempDir root;
  orlimtest::WriteCorruptZip(root / "in.zip", {{"data.bin", "content whose checksum will not match"}});
  const platform::Error err = orlim::unzip(root / "in.zip", root / "dest");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("CRC"), std::string::npos) << err.Text();
}

TEST(Unzip, EmptyDestinationIsRefused) {
  TempDir root;
  orlimtest::WriteZip(root / "in.zip", {{"a.txt", "a"}});
  const auto before = fs::current_path();
  // An empty path could be taken for the working directory. Moving into root keeps a stray a.txt,
  // and any removal, inside the test's own directory.
  fs::current_path(root.path());
  const platform::Error err = orlim::unzip(root / "in.zip", "");
  fs::current_path(before);
  EXPECT_TRUE(err);
  EXPECT_FALSE(fs::exists(root / "a.txt"));
}

TEST(Unzip, LogsSourceAndRemoval) {
  // Capture starts before unzip runs, since both expected lines are written during the call.
  orlimtest::LogCapture log;
  TempDir root;
  WriteFile(root / "dest/old.txt", "old");
  orlimtest::WriteZip(root / "in.zip", {{"a.txt", "a"}});
  ASSERT_FALSE(orlim::unzip(root / "in.zip", root / "dest"));
  const std::string text = log.Text();
  EXPECT_NE(text.find("unzip src=" + (root / "in.zip") + " dest=" + (root / "dest") + "\n"), std::string::npos);
  EXPECT_NE(text.find("RemoveAll dest= " + (root / "dest") + "\n"), std::string::npos);
}

}  // namespace
