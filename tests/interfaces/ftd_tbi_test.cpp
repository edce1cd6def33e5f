/*
 * Runs the FTDTBI module and its sessions against a fake D2XX library, so no hardware is needed.
 * The fixture loads the fake and writes the same path into the ini, so the module binds the
 * instance the test scripts. Tests set the device count, statuses and replies through the fake,
 * drive the session, then compare its results with the recorded library calls. That state sits in
 * the shared library, so the fixture resets it before a module exists.
 */
#include "interfaces/ftd_tbi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ini_file.h"
#include "fakes/fake_ftd2xx.h"
#include "fakes/fake_library.h"
#include "interfaces/logged.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

class FTDTBITest : public ::testing::Test {
protected:
  FTDTBITest() : fake_("ftd2xx"), ini_("") {
    fake_.Get<FakeD2xxResetFn>("FakeD2xxReset")();
    ini_.WriteString("interfaces", "FTDTBI", fake_.Path());
  }

  Strings Calls() const { return fake_.Calls("FakeD2xx"); }
  void Devices(int count) { fake_.Get<FakeD2xxSetDeviceCountFn>("FakeD2xxSetDeviceCount")(count); }
  void Script(const char* name, long status, int times) {
    fake_.Get<FakeD2xxScriptFn>("FakeD2xxScript")(name, status, times);
  }
  // Builds the module on the first call and reuses it afterwards, so device counts and ini values
  // have to be set before. A missing session and one of another type both come back as null.
  SFTD_TBI* Open() {
    if (!module_) module_ = std::make_unique<SFTD_TBInterface>(&ini_);
    return dynamic_cast<SFTD_TBI*>(module_->NewSession("Synth", &ini_, 0));
  }

  // Members are destroyed in reverse order: the module goes before the ini it was given and before
  // the fake's handle is closed.
  FakeLibrary fake_;
  SIniFileEx ini_;
  std::unique_ptr<SFTD_TBInterface> module_;
};

TEST(FTDTBILoading, WithoutTheLibraryOrAnEntryThereIsNoSession) {
  for (const std::string& path : {std::string("libno-such-d2xx.so"), FakePath("ftd2xx_partial")}) {
    SIniFileEx ini("");
    ini.WriteString("interfaces", "FTDTBI", path);
    CaptureLog log;
    SFTD_TBInterface module(&ini);
    EXPECT_FALSE(module.IsLoaded()) << path;
    EXPECT_TRUE(LoggedExactly(log, "Error during initializing of FTDTBI.")) << path;
    EXPECT_EQ(module.NewSession("Synth", &ini, 0), nullptr);
  }
}

TEST_F(FTDTBITest, WithoutDevicesTheSessionStaysClosedAndCallsNothing) {
  CaptureLog log;
  SFTD_TBI* s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(LoggedExactly(log, "Found 0, status 0"));
  EXPECT_FALSE(s->IsOpen());
  const std::string data = "1234";
  EXPECT_FALSE(s->WriteBinary(nullptr, 0, data.data(), data.size()));
  char buffer[8];
  std::size_t count = sizeof buffer;
  EXPECT_FALSE(s->ReadBinary(buffer, count, 100));
  EXPECT_FALSE(s->WriteString("*IDN?"));
  // The count query from opening is the sole entry, so the refused writes and read above never
  // reached the library.
  EXPECT_EQ(Calls(), Strings{"FT_ListDevices(number)"});
}

TEST_F(FTDTBITest, TheFirstOfSeveralDevicesIsOpened) {
  Devices(3);
  CaptureLog log;
  SFTD_TBI* s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsOpen());
  EXPECT_TRUE(LoggedExactly(log, "Found 3, status 0"));
  EXPECT_EQ(Calls(),
            (Strings{"FT_ListDevices(number)", "FT_ListDevices(index 0)", "FT_OpenEx(A,2)"}));
  module_->RemoveSession(s);
  EXPECT_EQ(Calls().back(), "FT_Close()");
}

TEST_F(FTDTBITest, WritesAndReads) {
  Devices(1);
  SFTD_TBI* s = Open();
  ASSERT_NE(s, nullptr);
  // Drops the calls made while opening, so the comparison below starts with the first write.
  fake_.Get<FakeD2xxResetFn>("FakeD2xxReset")();
  const std::string header = "HD", data = "payload";
  EXPECT_TRUE(s->WriteBinary(header.data(), 0, data.data(), data.size()));
  // A header length of 0 sends no header even with a valid pointer; length 2 sends "HD" in its own
  // call ahead of the data.
  EXPECT_TRUE(s->WriteBinary(header.data(), header.size(), data.data(), data.size()));
  EXPECT_EQ(Calls(), (Strings{"FT_Write(payload)", "FT_Write(HD)", "FT_Write(payload)"}));

  Script("FT_Write", 4, 1);
  CaptureLog log;
  EXPECT_FALSE(s->WriteBinary(nullptr, 0, data.data(), data.size()));
  EXPECT_TRUE(LoggedExactly(log, "Error 4"));

  const std::string reply = "abc";
  fake_.Get<FakeD2xxSetReplyFn>("FakeD2xxSetReply")(reply.data(), reply.size());
  char buffer[16];
  // Goes in as the capacity, 16, and comes back as the bytes received, 3.
  std::size_t count = sizeof buffer;
  EXPECT_TRUE(s->ReadBinary(buffer, count, 100));
  EXPECT_EQ(std::string(buffer, count), "abc");

  // The text layer through the same calls; a failed write with the report
  // flag clear counts as done.
  EXPECT_EQ(s->QueryString("Q"), "abc");
  Script("FT_Write", 4, 1);
  auto quiet = s->NewWriteOptions(true);
  quiet->Option = 0;
  // The earlier "Error 4" would otherwise fail the check for an empty log.
  log.Clear();
  EXPECT_TRUE(s->WriteString("X", quiet.get()));
  EXPECT_TRUE(log.Texts().empty());
}

}  // namespace
