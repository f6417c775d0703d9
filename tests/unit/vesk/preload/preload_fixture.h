// Fixture of the download package tests: a scripted client, the package log
// in a file of the test's own, and the service's port 8876, the only one jobs
// may fetch from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../support/testutil.h"
#include "fake_client.h"
#include "vesk/core/vcacheconfig.h"
#include "vesk/preload/downloader.h"
#include "vesk/preload/logger.h"
#include "ybase/ylog/ylogbase.h"

namespace preloadtest {

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::cacheCofig().SetProxyPort(8876);
    vesk::preload::SetDownloadClient(client);
    base->SetStdOutput(false);
    base->SetFileOutput(true);
    base->SetFileOutputInfo(dir / "pr.txt", 1 << 22);
    base->Start();
    vesk::preload::Init(base);
  }
  void TearDown() override {
    vesk::preload::Init(nullptr);
    vesk::preload::SetDownloadClient(nullptr);
    vesk::cacheCofig().SetProxyPort(port);
  }

  std::string Log() const {
    base->Flush();
    return testsupport::ReadFile(dir / "pr.txt");
  }
  int LogCount(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  testsupport::TempDir dir;
  std::shared_ptr<ybase::ylog::YLogBase> base = ybase::ylog::YLogBase::New();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  const int port = vesk::cacheCofig().GetProxyPort();
};

}  // namespace preloadtest
