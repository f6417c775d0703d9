/*
 * Starts veskProxy on a cache directory filled beforehand and checks, from its output and the
 * files left, that the startup scan deletes partial downloads and counts what remains.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/process.h"
#include "../support/testutil.h"

namespace {

using testsupport::ChildProcess;

TEST(IntegrationLRUStartup, ScanRemovesUnfinishedDownloadsAndCountsTheRest) {
  testsupport::TempDir home;
  testsupport::TempDir cache;
  testsupport::WriteFile(cache / "1a2b/v/a.mp4", std::string(2048, 'a'));
  // The size fits the range in the name: 4999 - 1000 + 1 = 4000 bytes.
  testsupport::WriteFile(cache / "1a2b/v/b.mp4###.1000.4999.5000.ok", std::string(4000, 'b'));
  testsupport::WriteFile(cache / "1a2b/v/c.mp4###.0.4999.5000.down", "partial");
  testsupport::WriteFile(cache / "1a2b/w/d.ts###.10.99.100.down", "partial");

  ChildProcess proxy({testsupport::BinDir() + "/veskProxy", "-p", std::to_string(testsupport::FreePort()), "-w", "0",
                      "-h", "http://127.0.0.1:9", "-d", cache.path()},
                     {{"HOME", home.path()}});
  // The totals line is awaited before files are checked, as the scan runs while the test does.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return proxy.Output().find("total Cache Files:") != std::string::npos; }))
      << proxy.Output();
  const std::string out = proxy.Output();
  // 2048 + 4000 = 6048 bytes, reported as 5KB because the fraction is dropped. The two 7-byte
  // downloads would leave that figure unchanged, so the file count shows they were left out.
  EXPECT_NE(out.find("[DiskMgr]total Cache Files:2, totalSize:5KB, loadUsedTIme:"), std::string::npos) << out;
  EXPECT_NE(out.find("[DiskMgr]remove down file:" + (cache / "1a2b/v/c.mp4###.0.4999.5000.down") + "\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(cache / "1a2b/v/c.mp4###.0.4999.5000.down"));
  EXPECT_FALSE(std::filesystem::exists(cache / "1a2b/w/d.ts###.10.99.100.down"));
  EXPECT_TRUE(std::filesystem::exists(cache / "1a2b/v/a.mp4"));
  EXPECT_TRUE(std::filesystem::exists(cache / "1a2b/v/b.mp4###.1000.4999.5000.ok"));

  proxy.WriteStdin("exit\n");
  EXPECT_EQ(proxy.Wait(), 0);
}

}  // namespace
