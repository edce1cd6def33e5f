// The HP 87xx network analyzer as a swept source, against a scripted bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/sources/hp87xx.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks which command strings a swept source writes for whole sweeps and for single settings,
// with a scripted bus standing in for the instrument. Open() returns a loaded device whose script
// accepts a fixed list of commands. A test then drives the device and compares the recorded
// writes, the property values and the log. A command outside that list fails, which one test
// relies on.
class HP87xxTest : public ::testing::Test {
protected:
  std::unique_ptr<SHP87xxEx> Open() {
    auto hp = bench.Open<SHP87xxEx>();
    // What the tests may send; each sends some, so no every-reply check.
    for (const char* c : {"POIN201", "POIN1", "CENT1.5e+09HZ", "CENT1e+09HZ", "SPAN1e+09HZ",
                          "SPAN0HZ", "MANTRIG", "CENT2e+09HZ", "SPAN1e+06HZ"})
      bench.script->Accept(c);
    return hp;
  }
  // Both ends are included: Axis(1e9, 2e9, 3) gives 1e9, 1.5e9, 2e9. A count of 1 yields just
  // first, which avoids dividing by count - 1 = 0.
  std::vector<double> Axis(double first, double last, int32_t count) {
    std::vector<double> values;
    for (int32_t i = 0; i < count; ++i)
      values.push_back(count == 1 ? first : first + (last - first) * i / (count - 1));
    return values;
  }

  // Declared before the bench, so it is constructed first and outlives it.
  CaptureLog log;
  ScriptedBus bench = GeneratorBus("EMVISA");
};

TEST_F(HP87xxTest, OpeningSendsNothingAndUsesTheAsynchronousTransfers) {
  auto hp = Open();
  EXPECT_EQ(hp->GetState(), SDeviceImage::kStateIdle);
  EXPECT_THAT(bench.script->Writes(), IsEmpty());
  EXPECT_EQ(hp->GetInterfaceModuleCount(), 1);
  EXPECT_STREQ(hp->GetInterfaceModule(0), "EMVISA");
  EXPECT_EQ(hp->FindConfigKey("Interface"), nullptr);
  EXPECT_EQ(hp->GetDescription(), "Hewlett Packard HP8719ET/ ... 8752ES Network Analyzer");
  const SPropImage* sweep = hp->FindPropImage("Sweep");
  EXPECT_EQ(sweep->GetAccess(), SPropImage::kAccessWrite);
  EXPECT_EQ(sweep->GetGroup(), "Frequency");
}

TEST_F(HP87xxTest, LoadingAgainHoldsOneSession) {
  auto hp = Open();
  const SInterface* module = bench.registry->FindInterface("EMVISA");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->GetSessionCount(), 1u);
  // A second load on an open device must not add a session: the count stays at 1, and the single
  // Close() below brings it to 0.
  hp->LoadSettings(&bench.ini);
  EXPECT_EQ(module->GetSessionCount(), 1u);
  EXPECT_EQ(hp->GetState(), SDeviceImage::kStateIdle);
  hp->Close();
  EXPECT_EQ(module->GetSessionCount(), 0u);
}

TEST_F(HP87xxTest, SweepAxesProgramTheAnalyzer) {
  struct Case {
    std::string label;
    int32_t property;
    std::vector<double> values;
    std::vector<std::string> writes;
  };
  // An axis becomes a centre and a span: 1e9 to 2e9 gives (1e9 + 2e9) / 2 = 1.5e9 and 2e9 - 1e9 =
  // 1e9. A single point is its own centre with span 0.
  const std::vector<Case> cases = {
      {"201 points",
       SHP87xxEx::kSweep,
       Axis(1e9, 2e9, 201),
       {"POIN201", "CENT1.5e+09HZ", "SPAN1e+09HZ", "MANTRIG"}},
      {"one point", SHP87xxEx::kSweep, {1e9}, {"POIN1", "CENT1e+09HZ", "SPAN0HZ", "MANTRIG"}},
      {"centre axis", SHP87xxEx::kCenter, Axis(1e9, 2e9, 3), {}},
      {"descending", SHP87xxEx::kSweep, Axis(2e9, 1e9, 3), {}},
  };
  auto hp = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One device serves all cases, so writes and errors left by the previous case would spoil the
    // comparisons below.
    bench.script->ClearWrites();
    log.Clear();
    hp->PrepareSweep(c.property, static_cast<int32_t>(c.values.size()), c.values.data(), nullptr,
                     0);
    EXPECT_EQ(bench.script->Writes(), c.writes);
    const bool refused = c.label == "descending";
    // The centre axis also writes nothing, yet leaves no failure; only the descending axis does.
    EXPECT_EQ(hp->TakeCommandFailure().empty(), !refused);
    EXPECT_EQ(log.Texts(mlError).size(), refused ? 1u : 0u);
  }
  EXPECT_EQ(hp->FindPropImage("Center")->GetValue(), 1e6);  // not changed by a sweep
}

TEST_F(HP87xxTest, PointCommands) {
  auto hp = Open();
  Command(*hp, "Center", kActionSet, 2e9);
  Command(*hp, "Span", kActionSet, 1e6);
  // Setting Sweep only triggers: 3e9 is neither sent nor stored, so its value is still 1e6 below.
  Command(*hp, "Sweep", kActionSet, 3e9);
  Command(*hp, "Center", kActionGet, 0);  // not a set: nothing
  EXPECT_THAT(bench.script->Writes(), ElementsAre("CENT2e+09HZ", "SPAN1e+06HZ", "MANTRIG"));
  EXPECT_EQ(hp->FindPropImage("Center")->GetValue(), 2e9);
  EXPECT_EQ(hp->FindPropImage("Span")->GetValue(), 1e6);
  EXPECT_EQ(hp->FindPropImage("Sweep")->GetValue(), 1e6);
  // A refused write keeps the value.
  Command(*hp, "Center", kActionSet, 3e9);
  // Open() does not accept CENT3e+09HZ, so the earlier 2e9 must survive.
  EXPECT_EQ(hp->FindPropImage("Center")->GetValue(), 2e9);
  EXPECT_THAT(hp->TakeCommandFailure(), ::testing::HasSubstr("'CENT3e+09HZ' failed"));
}

TEST_F(HP87xxTest, WithoutASessionNothingIsWritten) {
  auto hp = bench.Make<SHP87xxEx>();  // never opened
  Command(*hp, "Center", kActionSet, 2e9);
  Command(*hp, "Sweep", kActionSet, 2e9);
  const std::vector<double> values = Axis(1e9, 2e9, 3);
  hp->PrepareSweep(SHP87xxEx::kSweep, 3, values.data(), nullptr, 0);
  EXPECT_THAT(bench.script->Writes(), IsEmpty());
  // A set that could not be written leaves the initial value in place.
  EXPECT_EQ(hp->FindPropImage("Center")->GetValue(), 1e6);
  EXPECT_EQ(hp->DefineConfigKey("VISAresName", "GPIB::16::INSTR", ""), nullptr);
}

}  // namespace
