// "OxfordIPS" on a GPIB session that behaves as the supply does: every
// command is answered, and an answer that is not read waits in the supply's
// output for the next read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "core/error.h"
#include "drivers/field/oxford_ips.h"
#include "drivers/field_test_util.h"
#include "field_units.h"
#include "framework/device_interface.h"
#include "framework/text_session.h"
#include "interfaces/logged.h"
#include "runner/device_factory.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;
// The supply: scripted answers queue up in its output until read.
class SupplyScript {
public:
  void Answer(const std::string& command, const std::string& reply) {
    const std::lock_guard lock(mutex_);
    answers_[command] = reply;
  }
  Strings Writes() {
    const std::lock_guard lock(mutex_);
    return writes_;
  }
  void ClearWrites() {
    const std::lock_guard lock(mutex_);
    writes_.clear();
  }
  bool Write(const std::string& command) {
    const std::lock_guard lock(mutex_);
    writes_.push_back(command);
    const auto it = answers_.find(command);
    if (it == answers_.end()) return false;
    output_.push_back(it->second);
    return true;
  }
  bool Read(std::string& reply) {
    const std::lock_guard lock(mutex_);
    if (output_.empty()) return false;
    reply = output_.front();
    output_.pop_front();
    return true;
  }

private:
  std::mutex mutex_;  // everything below: the control thread reads too
  std::map<std::string, std::string> answers_;
  std::deque<std::string> output_;
  Strings writes_;
};

class SupplySession : public STextBasedInterfaceSession {
public:
  SupplySession(SInterface* owner, std::string_view device, std::shared_ptr<SupplyScript> s)
      : STextBasedInterfaceSession(owner, 0, device, nullptr), script_(std::move(s)) {
    SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
    SetOpen(true);
  }
  bool RawWrite(const char* bytes, std::size_t length, const SWriteOptions&) override {
    return script_->Write(std::string(bytes, length));
  }
  bool RawRead(char* buffer, std::size_t& length, const SReadOptions&) override {
    std::string reply;
    if (!script_->Read(reply) || length == 0) {
      length = 0;
      return false;
    }
    const std::size_t n = std::min(reply.size(), length - 1);
    std::memcpy(buffer, reply.data(), n);
    buffer[n] = '\0';
    length = n;
    return true;
  }

private:
  std::shared_ptr<SupplyScript> script_;
};

class SupplyInterface : public SInterface {
public:
  explicit SupplyInterface(std::shared_ptr<SupplyScript> s) : script_(std::move(s)) {
    SetName("EMVISA");
    SetLoaded(true);
  }
  ~SupplyInterface() override { CloseAllSessions(); }
  std::unique_ptr<SInterfaceSession> CreateSession(std::string_view device, SIniFileEx*,
                                                   int32_t) override {
    return std::make_unique<SupplySession>(this, device, script_);
  }

private:
  std::shared_ptr<SupplyScript> script_;
};

class OxfordIpsTest : public ::testing::Test {
protected:
  OxfordIpsTest() : registry_(nullptr), script_(std::make_shared<SupplyScript>()) {
    registry_.SetTestInterfaceType(
        "EMVISA", [s = script_](SIniFileEx*) { return std::make_unique<SupplyInterface>(s); });
    script_->Answer("V", "IPS120-10  Version 3.07");
    script_->Answer("A0", "A");
  }
  ~OxfordIpsTest() override { ips_.reset(); }

  SOxfordIPS& Open(const FieldKeys& keys) {
    ini_ = FieldIni(keys);
    ips_ = std::make_unique<SOxfordIPS>("Field", ini_.get(), &registry_);
    ips_->LoadSettings(ini_.get());
    opening_ = script_->Writes();
    script_->ClearWrites();
    return *ips_;
  }

  SDeviceInterface registry_;
  std::shared_ptr<SupplyScript> script_;
  std::unique_ptr<SIniFileEx> ini_;
  std::unique_ptr<SOxfordIPS> ips_;
  Strings opening_;
};

TEST_F(OxfordIpsTest, OpeningReadsTheIdentificationAndTheOutput) {
  script_->Answer("R 16", "R+2.5000");
  SOxfordIPS& ips = Open({{"Current2Field", "0.1 T/A"}});
  EXPECT_EQ(opening_, (Strings{"V", "R 16"}));
  EXPECT_EQ(ips.GetIdentification(), "IPS120-10  Version 3.07");
  EXPECT_EQ(ips.GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(ips.GetDescription(), "Oxford superconducting Magnet Power Supply IPS120-10");
  EXPECT_NEAR(ips.GetPropImage(SFieldController::kField)->GetValue(), 0.25, 1e-12);
  ips_.reset();
  EXPECT_EQ(script_->Writes(), Strings{"A0"});
}

TEST_F(OxfordIpsTest, ParametersAreReadAsRAndANumber) {
  SOxfordIPS& ips = Open({});
  CaptureLog log;
  script_->Answer("R 7", "R-1.2500");
  double v = 0.0;
  EXPECT_TRUE(ips.ReadParameter(7, v));
  EXPECT_DOUBLE_EQ(v, -1.25);
  EXPECT_EQ(script_->Writes(), Strings{"R 7"});
  // Not "R" and a number: nothing delivered.
  script_->Answer("R 8", "?R8");
  v = 3.0;
  EXPECT_FALSE(ips.ReadParameter(8, v));
  EXPECT_DOUBLE_EQ(v, 3.0);
  EXPECT_TRUE(Logged(log, "R 8: the reply '?R8' is not a reading.", mlError));
}

TEST_F(OxfordIpsTest, TheActivityAnswerIsNotTakenForTheNextReading) {
  SOxfordIPS& ips = Open({});
  script_->Answer("A1", "A");
  script_->Answer("R 7", "R+0.7500");
  EXPECT_TRUE(ips.SetActivity(1));
  double v = 0.0;
  EXPECT_TRUE(ips.ReadParameter(7, v));
  EXPECT_DOUBLE_EQ(v, 0.75);
  EXPECT_EQ(script_->Writes(), (Strings{"A1", "R 7"}));
}

TEST_F(OxfordIpsTest, OnlyTheFourActivitiesAreSent) {
  SOxfordIPS& ips = Open({});
  for (int32_t code : {-1, 4, 100}) EXPECT_FALSE(ips.SetActivity(code)) << code;
  EXPECT_TRUE(script_->Writes().empty());
}

TEST_F(OxfordIpsTest, ClosingWithoutASessionSendsNothing) {
  auto ips = std::make_unique<SOxfordIPS>("Field", nullptr, nullptr);
  ips->LoadSettings(nullptr);
  EXPECT_EQ(ips->GetState(), SDeviceImage::kStateCommError);
  ips->Close();
  EXPECT_EQ(ips->GetState(), SDeviceImage::kStateDisabled);
  EXPECT_TRUE(script_->Writes().empty());
}

TEST_F(OxfordIpsTest, MonitoringShowsTheOutputConvertedToTheField) {
  SOxfordIPS& ips = Open({{"Current2Field", "0.1 T/A"}, {"ControlInterval", "10 ms"}});
  EXPECT_FALSE(ips.IsFieldValid());  // the output was not answered at opening
  script_->Answer("R 16", "R+5.0000");
  Watchdog watchdog(60s, "monitoring");
  ips.SetMonitoring(true);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::fabs(ips.GetPropImage(SFieldController::kField)->GetValue() - 0.5) > 1e-9 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  ips.SetMonitoring(false);
  EXPECT_NEAR(ips.GetPropImage(SFieldController::kField)->GetValue(), 0.5, 1e-9);
  double amps = 0.0;
  EXPECT_TRUE(ips.ReadOutput(amps, SFieldController::kUnitA));
  EXPECT_DOUBLE_EQ(amps, 5.0);
}

TEST_F(OxfordIpsTest, AGoToFieldWithoutReadingsEndsWithTheTimeOut) {
  SOxfordIPS& ips = Open({{"FieldSetTimeout", "1 s"}, {"ControlInterval", "10 ms"}});
  script_->Answer("R 16", "E");  // the supply refuses the reading
  CaptureLog log;
  Watchdog watchdog(60s, "go to field");
  ips.GoToField(0.5, T);
  EXPECT_TRUE(ips.WaitForAutoSet(30s));
  EXPECT_TRUE(
      Logged(log, "No valid reading of the current within 1 s; the field is not set.", mlError));
}

TEST(OxfordIpsReplies, OnlyRAndANumberIsAReading) {
  struct Case {
    const char* Reply;
    bool Ok;
    double Value;
  };
  for (const Case& c :
       {Case{"R+5.0000", true, 5.0}, Case{"R-0.25", true, -0.25}, Case{"R12", true, 12.0},
        Case{"R", false, 0}, Case{"R+", false, 0}, Case{"A", false, 0}, Case{"5.0", false, 0},
        Case{"", false, 0}, Case{"Rx", false, 0}, Case{"R 5", false, 0}}) {
    double v = 0.0;
    EXPECT_EQ(SOxfordIPS::ParseParameterReply(c.Reply, v), c.Ok) << c.Reply;
    if (c.Ok) {
      EXPECT_DOUBLE_EQ(v, c.Value) << c.Reply;
    }
  }
}

TEST(OxfordIpsFactory, TheKeywordMakesTheDriver) {
  ASSERT_NE(FindDeviceCreator("OxfordIPS"), nullptr);
  auto device = FindDeviceCreator("OxfordIPS")("Magnet", nullptr, nullptr);
  EXPECT_NE(dynamic_cast<SOxfordIPS*>(device.get()), nullptr);
}

}  // namespace
