// A configuration whose stored line the server refuses, loaded from the
// window with "Stop on errors" on (the default): a slip in a file the lab
// edited, like a slip in a typed value, stops no runner, and the property
// whose stored value was refused shows "not known" in the server's window
// and in a client's, never its range's end.
#include <QApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "controls/dev_property_grid.h"
#include "core/mail_box.h"
#include "forms/main/main_window_fixture.h"
#include "framework/device.h"
#include "net/server.h"
#include "runner/demon.h"
#include "runner/spectrometer.h"

namespace fs = std::filesystem;

namespace {

class StoredLineSlipTest : public ServerWindowTest {
protected:
  // The example with the digitizer's write-only Tau stored out of its range.
  std::string ServerSettings(int role) {
    cfg_ = dir_ / "cfg";
    fs::create_directories(cfg_);
    std::string text = ReadFileBytes(ExampleFile("dummy.cfg"));
    const std::string tau = "Tau=0 s, 0,0 s, -1 Ts, 1 Ts";
    const std::size_t at = text.find(tau);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, tau.size(), "Tau=5 Ts, 16");
    WriteFileBytes(cfg_ / "slip.cfg", text);
    fs::copy_file(ExampleFile("dummy.cfp"), cfg_ / "slip.cfp");
    return SettingsFor(role, cfg_);
  }
  // The value cell of Tau@Digitizer in a window's device property grid;
  // empty while the grid has no such row.
  static std::string TauCell(TFormMorvask& w) {
    auto* grid = w.findChild<SDevPropertyGrid*>("DevProperty");
    if (!grid) return {};
    const auto& index = grid->Index();
    for (std::size_t row = 0; row < index.size(); ++row)
      if (index[row].Property && index[row].Property->GetName() == "Tau" && index[row].Device &&
          index[row].Device->GetName() == "Digitizer")
        return grid->CellText(1, static_cast<int>(row));
    return {};
  }
  fs::path cfg_;
};

TEST_F(StoredLineSlipTest, ARefusedStoredValueStopsNoRunnerAndIsNotKnownInEveryWindow) {
  Start(ServerSettings(1));
  ASSERT_TRUE(window_->Options().StopOnError);
  ASSERT_NE(ServerLog->PostMask() & SMailBox::kAlertOnError, 0);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  client_->Session().Send(
      STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, "slip.cfg"));
  ASSERT_TRUE(PumpUntil(
      *client_,
      [&] { return TauCell(*window_) == "not known" && TauCell(*client_) == "not known"; }))
      << TauCell(*window_) << " / " << TauCell(*client_) << "\n"
      << LogOf(*window_);
  // The refusal is in the log at the default report level, named.
  EXPECT_TRUE(LoggedIn(*window_, "'Tau' value (5 Ts) is out of range")) << LogOf(*window_);
  SServer& server = *window_->LocalServer();
  SDevice* digitizer =
      server.Spectrometer().GetDevice(server.Spectrometer().FindDeviceIndex("Digitizer"));
  ASSERT_NE(digitizer, nullptr);
  EXPECT_TRUE(std::isnan(digitizer->FindPropImage("Tau")->GetValue()));
  // Logged before the image went out: a stop would be under way (the alert
  // raised) or done (the runner stopped).
  EXPECT_FALSE(ServerLog->TestAlertBits(alertStopOnError));
  EXPECT_EQ(server.Runner().GetState(), SDemonImage::kReady);
  EXPECT_EQ(window_->RunnerState(), SDemonImage::kReady);
  EXPECT_EQ(client_->RunnerState(), SDemonImage::kReady);
}

}  // namespace
