// The Acqiris session on the stand-in library: keys and opening, the calls
// each operation makes, and how statuses are reported.
#include "drivers/digitizers/acq_dig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acqiris_test_util.h"
#include "interfaces/acqiris.h"
#include "interfaces/logged.h"
#include "test_support.h"

using ::testing::ElementsAre;

namespace {

class AcqDigTest : public ::testing::Test {
protected:
  SACQDIG* Open(const std::string& keys) {
    session = nullptr;
    module.reset();
    SACQDIG::Install();
    ini.LoadFromText(fake.InterfacesSection() + "[Scope]\n" + keys);
    module = std::make_unique<SAcqirisInterface>(&ini);
    EXPECT_TRUE(module->IsLoaded());
    session = dynamic_cast<SACQDIG*>(module->NewSession("Scope", &ini, 0));
    EXPECT_NE(session, nullptr);
    return session;
  }

  AcqirisFake fake;
  SIniFileEx ini{""};
  std::unique_ptr<SAcqirisInterface> module;
  SACQDIG* session = nullptr;
};

constexpr const char* kRealAp240 = "DeviceName=AP240\nResourceName=PCI::INSTR0\n";

TEST_F(AcqDigTest, ARealBoardOpensWithItsOptionsAndChannelCombination) {
  ASSERT_TRUE(Open(kRealAp240));
  EXPECT_TRUE(session->IsOpen());
  EXPECT_FALSE(session->IsSimulation());
  EXPECT_THAT(fake.CallsOf("AcqrsD1_InitWithOptions"),
              ElementsAre("AcqrsD1_InitWithOptions(PCI::INSTR0, 0, 0, cal=0)"));
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configChannelCombination"),
              ElementsAre("AcqrsD1_configChannelCombination(7, 1, 3)"));
  // Front panel defaults: A disabled, B acquisition ready.
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configControlIO"),
              ElementsAre("AcqrsD1_configControlIO(1, 0, 0, 0.0)",
                          "AcqrsD1_configControlIO(2, 22, 0, 0.0)"));
  EXPECT_EQ(session->GetChannelCount(), 2);
  EXPECT_EQ(session->GetInfoText(),
            "Board: AP240 s/n:1234\n8-bits, 2.000 GS/s Max. sampling rate\nDLL version 3.4");
}

TEST_F(AcqDigTest, AveragerCountsFollowTheGridAndReadOffset) {
  ASSERT_TRUE(Open(kRealAp240));
  fake.Reset();
  session->SetReadOffset(10);
  session->ConfigAvgConfig(SACQDIG::kAvgNbrSamples, 1000);
  session->SetAvgGrid(32);
  session->ConfigAvgConfig(SACQDIG::kAvgNbrSamples, 1000);
  session->SetAvgGrid(16);
  session->ConfigAvgConfig(SACQDIG::kAvgStartDelay, 100);
  EXPECT_THAT(fake.Calls(), ElementsAre("AcqrsD1_configAvgConfig(0, NbrSamples, 1040)",
                                        "AcqrsD1_configAvgConfig(0, NbrSamples, 1056)",
                                        "AcqrsD1_configAvgConfig(0, StartDelay, 96)"));
}

TEST_F(AcqDigTest, FrontPanelAndClockKeys) {
  ASSERT_TRUE(Open(kRealAp240));
  struct Case {
    std::string name, value, call, shown;
  };
  const std::vector<Case> cases = {
      {"FrontPanel I/O B", "acqrdy", "AcqrsD1_configControlIO(2, 22, 0, 0.0)", "ACQRDY"},
      {"FrontPanel I/O B", "nothing", "AcqrsD1_configControlIO(2, 0, 0, 0.0)", "DISABLE"},
      {"FrontPanel I/O A", "clock", "AcqrsD1_configControlIO(1, 19, 0, 0.0)", "CLOCK"},
      {"Clock", "reference, 0.5 V", "AcqrsD1_configExtClock(2, 500, 1, 0, 0)", "REFERENCE, 500 mV"},
      {"Clock", "internal", "AcqrsD1_configExtClock(0, 0, 1, 0, 0)", "INTERNAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    fake.Reset();
    SConfigKey* key = session->DefineConfigKey(c.name, c.value, "", true);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value, c.shown);
    EXPECT_THAT(fake.Calls(), ElementsAre(c.call));
  }
  EXPECT_EQ(session->GetClockType(), 0);
  // A front-panel name without a connector letter defines nothing.
  EXPECT_EQ(session->DefineConfigKey("FrontPanel I/O", "acqrdy", "", true), nullptr);
}

TEST_F(AcqDigTest, ASimulatedBoardTriesEachMemoryOptionUntilOneIsAccepted) {
  fake.Script("AcqrsD1_InitWithOptions", -5, 2);
  ASSERT_TRUE(Open("DeviceName=ap240\nResourceName=simulation\n"));
  EXPECT_TRUE(session->IsOpen());
  EXPECT_TRUE(session->IsSimulation());
  std::vector<std::string> tries;
  for (const std::string& c : fake.Calls())
    if (c.rfind("AcqrsD1_setSimulationOptions", 0) == 0 || c.rfind("AcqrsD1_InitWith", 0) == 0)
      tries.push_back(c);
  EXPECT_THAT(tries, ElementsAre("AcqrsD1_setSimulationOptions()",
                                 "AcqrsD1_InitWithOptions(PCI::AP240, 0, 0, simulate=TRUE)",
                                 "AcqrsD1_setSimulationOptions(M2M)",
                                 "AcqrsD1_InitWithOptions(PCI::AP240, 0, 0, simulate=TRUE)",
                                 "AcqrsD1_setSimulationOptions(M4M)",
                                 "AcqrsD1_InitWithOptions(PCI::AP240, 0, 0, simulate=TRUE)"));
  EXPECT_TRUE(fake.CallsOf("AcqrsD1_configChannelCombination").empty());
  // At most five rounds.
  fake.Reset();
  fake.Script("AcqrsD1_InitWithOptions", -5, -1);
  CaptureLog log;
  ASSERT_TRUE(Open("DeviceName=AP240\nResourceName=SIMULATION\n"));
  EXPECT_FALSE(session->IsOpen());
  EXPECT_EQ(fake.CallsOf("AcqrsD1_setSimulationOptions").back(),
            "AcqrsD1_setSimulationOptions(M16M)");
  EXPECT_EQ(fake.CallsOf("AcqrsD1_InitWithOptions").size(), 5u);
  EXPECT_TRUE(Logged(log, "Can not intitialize the board."));
}

TEST_F(AcqDigTest, BoardsThatDoNotOpen) {
  struct Case {
    std::string keys, model;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"DeviceName=XP999\nResourceName=SIMULATION\n",
       "AP240",
       {"Device (XP999) is unknown.", "Can not intitialize the board."}},
      {"DeviceName=DP240\nResourceName=PCI::INSTR0\n",
       "DP235",
       {"The board found (DP235) not equal to board specified (DP240)."}},
      {"DeviceName=DP214\nResourceName=PCI::INSTR0\n",
       "DP214",
       {"The board installed is not supported at a moment."}},
      {"DeviceName=DP240\nResourceName=PCI::INSTR0\n", "XX1", {"XX1 digitizer is not in the list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    fake.Reset();
    fake.SetModel(c.model.c_str());
    CaptureLog log;
    ASSERT_TRUE(Open(c.keys));
    EXPECT_FALSE(session->IsOpen());
    for (const std::string& m : c.messages) EXPECT_TRUE(Logged(log, m)) << m;
  }
}

TEST_F(AcqDigTest, ASimulationMarkSurvivesAReopen) {
  ASSERT_TRUE(Open("DeviceName=AP240\nResourceName=SIMULATION\n"));
  ASSERT_TRUE(session->IsOpen());
  fake.Reset();
  // Asking for the averager stays at digitizer mode on a simulated board.
  session->ConfigMode(2, 0, 0);
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configMode"), ElementsAre("AcqrsD1_configMode(0, 0, 0)"));
  session->DefineConfigKey("ResourceName", "SIMULATION", "", true);
  EXPECT_TRUE(session->IsSimulation());
  EXPECT_TRUE(fake.CallsOf("AcqrsD1_configChannelCombination").empty());
}

TEST_F(AcqDigTest, WaitStatuses) {
  ASSERT_TRUE(Open(kRealAp240));
  struct Case {
    uint32_t status;
    bool logged;
  };
  for (const Case& c : {Case{0xBFFA4900u, false}, Case{0xBFFA4901u, true}, Case{0u, false}}) {
    SCOPED_TRACE(c.status);
    fake.Reset();
    fake.Script("AcqrsD1_waitForEndOfAcquisition", static_cast<int32_t>(c.status), 1);
    CaptureLog log;
    session->WaitForAcquisition(100);
    EXPECT_EQ(session->GetStatus(), static_cast<int32_t>(c.status));
    EXPECT_EQ(!log.Texts().empty(), c.logged);
  }
}

TEST_F(AcqDigTest, MemoryTheBoardDoesNotGrantThrows) {
  ASSERT_TRUE(Open(kRealAp240));
  fake.SetMemoryReadback(512, 32);
  try {
    session->ConfigMemory(1000, 32);
    FAIL() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "ConfigMemory: Can not allocate requered number of samples (1000 -> 512); "
                 "Segments: 32");
  }
  fake.SetMemoryReadback(1000, 16);
  EXPECT_THROW(session->ConfigMemory(1000, 32), std::exception);
  fake.SetMemoryReadback(-1, -1);
  EXPECT_EQ(session->ConfigMemory(1000, 32), 0);
}

TEST_F(AcqDigTest, TriggerSourcesProgramTheirClassAndScaleTheExternalLevel) {
  ASSERT_TRUE(Open(kRealAp240));
  fake.Reset();
  SACQDIG::SAcqTrigger t;
  t.Channel = -1;
  t.Level1 = 20;
  session->ConfigTrigSource(t);
  t.Channel = 2;
  session->ConfigTrigSource(t);
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configTrigClass"),
              ElementsAre("AcqrsD1_configTrigClass(0, 0x80000000, 0, 0, 0, 0)",
                          "AcqrsD1_configTrigClass(0, 0x2, 0, 0, 0, 0)"));
  EXPECT_THAT(fake.CallsOf("AcqrsD1_configTrigSource"),
              ElementsAre("AcqrsD1_configTrigSource(-1, 0, 0, 1000, 0)",
                          "AcqrsD1_configTrigSource(2, 0, 0, 20, 0)"));
  EXPECT_DOUBLE_EQ(session->CachedTrigger(0).Level1, 20.0);
  EXPECT_EQ(session->GetTriggerChannel(), 2);
}

}  // namespace

namespace {

// The library reads the whole request and writes the descriptor and at most
// the array size: with records exactly as large as the vendor's (heap blocks
// of their own size, so that ASan sees any access past them), a read fills
// the caller's data and nothing beyond; a request with a reserved field set
// is refused.
TEST(AcqirisRecords, AReadStaysInsideTheCallersRecordsAndData) {
  AcqirisFake fake;
  using ReadData =
      int32_t (*)(uint32_t, int32_t, SAqReadParameters*, void*, SAqDataDescriptor*, void*);
  const auto readData = fake.lib.Get<ReadData>("AcqrsD1_readData");
  fake.SetData(std::vector<int16_t>(64, 7));  // more than the caller's array holds
  struct Case {
    const char* Name;
    int32_t Reserved;
    double Reserved2, Reserved3;
    bool Accepted;
  };
  for (const Case& c :
       {Case{"reserved fields 0", 0, 0, 0, true}, Case{"reserved set", 1, 0, 0, false},
        Case{"reserved2 set", 0, 1.5, 0, false}, Case{"reserved3 set", 0, 0, -1, false}}) {
    SCOPED_TRACE(c.Name);
    auto request = std::make_unique<SAqReadParameters>();
    request->DataType = 1;
    request->NbrSegments = 1;
    request->NbrSamplesInSeg = 16;
    request->DataArraySize = 16 * sizeof(int16_t);
    request->Reserved = c.Reserved;
    request->Reserved2 = c.Reserved2;
    request->Reserved3 = c.Reserved3;
    auto data = std::make_unique<int16_t[]>(16);
    auto descriptor = std::make_unique<SAqDataDescriptor>();
    const int32_t status = readData(1, 1, request.get(), data.get(), descriptor.get(), nullptr);
    EXPECT_EQ(status == 0, c.Accepted);
    if (c.Accepted) {
      EXPECT_EQ(data[15], 7);
      EXPECT_EQ(descriptor->ReturnedSamplesPerSeg, 16);
    }
  }
}

}  // namespace
