/*
 * Checks a simulated device from two sides: what it builds from an ini section (properties,
 * outputs, configuration keys) and what data it delivers once pulses or property values are set.
 * The data tests go through DummyRun, which hands the device commands directly and collects the
 * resulting traces in a recording engine. Order matters there: sequences are allocated and the
 * mode changed to run first, then the read slices and their destinations are set, then edges are
 * added to a selected sequence, and only then is data requested. The last test alone puts a device
 * thread behind the device.
 */
#include "framework/dummy_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/counter_event.h"
#include "core/ini_file.h"
#include "device_test_util.h"
#include "framework/device_thread.h"
#include "pulse_edge_kinds.h"
#include "slice_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

using Keys = std::vector<std::pair<std::string, std::string>>;

// The "Other" section is a decoy: were it read too, a property "Wrong" would break the exact name
// lists below. The ini object dies on return, so the device may use the pointer only while it is
// being constructed.
std::unique_ptr<SDummyDevice> Dummy(const Keys& keys) {
  SIniFileEx ini("");
  for (const auto& [key, value] : keys) ini.WriteString("Dummy", key, value);
  ini.WriteString("Other", "par0", "Wrong, V, read");
  return std::make_unique<SDummyDevice>("Dummy", &ini, nullptr);
}

std::vector<std::string> PropNames(const SDeviceImage& device) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < device.GetPropCount(); ++i)
    names.push_back(device.GetPropImage(i)->GetName());
  return names;
}

// A missing key gives "(none)", so that a failed comparison tells it apart from a key with an
// empty value and no null pointer is followed.
std::string KeyValue(SDeviceImage& device, const char* name) {
  const SConfigKey* key = device.FindConfigKey(name);
  return key ? key->Value : "(none)";
}

TEST(DummyDevice, AnEmptySectionGivesTheFiveOwnPropertiesOnly) {
  auto dummy = Dummy({});
  EXPECT_THAT(PropNames(*dummy),
              ElementsAre("Delay", "DwellTime", "StartDelay", "No Responce", "Crash"));
  // Without channels there is no scope trigger output either, hence -1 for its index.
  EXPECT_EQ(dummy->GetOutputCount(), 0);
  EXPECT_EQ(dummy->GetScopeTrigger(), -1);
  EXPECT_EQ(dummy->GetDescription(), "Dummy device");
  EXPECT_EQ(dummy->GetPropImage(0)->GetAccess(), 0x22);
  EXPECT_THAT(dummy->GetPropImage(3)->GetOptions(),
              ElementsAre("Never", "Stack in 20%", "Stack in 1%", "Always"));
  EXPECT_EQ(KeyValue(*dummy, "DataStyle"), "Sinus");
  EXPECT_EQ(KeyValue(*dummy, "PulseNumber"), "0");
  EXPECT_EQ(KeyValue(*dummy, "PropertyNumber"), "0");
  EXPECT_EQ(dummy->GetConfigKeyCount(), 3);
}

TEST(DummyDevice, UserPropertiesAndChannelsComeFromTheSection) {
  auto dummy = Dummy({{"par0", "Gain, dB, read"},
                      {"par1", "Mode, , write, async, A, B"},
                      {"par2", "Field, G, readwrite"},
                      {"par4", "Skipped, V"},
                      {"ch0", "P1, 10"},
                      {"ch1", "P2"},
                      {"ch2", "P3, many"},
                      {"DataStyle", "SIGNAL"}});
  // The order counts: the device's own five, then the user properties, then one "In_" property per
  // channel. par4 stands behind the gap at par3 and yields nothing, so PropertyNumber below is 3.
  EXPECT_THAT(PropNames(*dummy),
              ElementsAre("Delay", "DwellTime", "StartDelay", "No Responce", "Crash", "Gain",
                          "Mode", "Field", "In_P1", "In_P2", "In_P3"));
  const SPropImage* gain = dummy->FindPropImage("Gain");
  EXPECT_EQ(gain->GetUnit(), "dB");
  EXPECT_EQ(gain->GetAccess(), 0x01);
  const SPropImage* mode = dummy->FindPropImage("Mode");
  EXPECT_EQ(mode->GetAccess(), 0x02);
  EXPECT_TRUE(mode->IsList());
  EXPECT_THAT(mode->GetOptions(), ElementsAre("A", "B"));
  // The range of a list property is that of its option indexes: A is 0 and B is 1.
  EXPECT_EQ(mode->GetRangeMax(), 1.0);
  // Field names neither sync nor async and has 0x20 on top of the read bit 0x01 and the write bit
  // 0x02; Mode, marked async, has 0x02 alone.
  EXPECT_EQ(dummy->FindPropImage("Field")->GetAccess(), 0x23);
  EXPECT_EQ(dummy->FindPropImage("In_P1")->GetUnit(), "V");
  EXPECT_EQ(dummy->FindPropImage("In_P1")->GetAccess(), 0x01);

  ASSERT_EQ(dummy->GetOutputCount(), 4);
  EXPECT_EQ(dummy->GetOutput(0)->GetName(), "P1");
  EXPECT_EQ(dummy->GetOutput(0)->GetCapacity(), 10);
  EXPECT_EQ(dummy->GetOutput(1)->GetCapacity(), 1);
  EXPECT_EQ(dummy->GetOutput(2)->GetName(), "??");
  EXPECT_EQ(dummy->GetOutput(3)->GetName(), "ScopeTrigger");
  EXPECT_EQ(dummy->GetOutput(3)->GetCapacity(), 1024);
  EXPECT_EQ(dummy->GetScopeTrigger(), 3);

  // The style was written as "SIGNAL": it is matched regardless of case, and the key then shows
  // the device's own spelling.
  EXPECT_EQ(dummy->GetDataStyle(), SDummyDevice::kStyleSignal);
  EXPECT_EQ(KeyValue(*dummy, "DataStyle"), "Signal");
  EXPECT_EQ(KeyValue(*dummy, "PulseNumber"), "3");
  EXPECT_EQ(KeyValue(*dummy, "PropertyNumber"), "3");
  EXPECT_EQ(dummy->FindConfigKey("par1")->Help,
            "<name>, <unit>, <write/read/readwrite>, <sync/async>");
  EXPECT_EQ(dummy->FindConfigKey("ch0")->Help, "<name>, <number of pulses>");
  EXPECT_EQ(dummy->DefineConfigKey("Interface", "DUMMYTB", ""), nullptr);

  const std::string info = dummy->GetInfoText(SDeviceImage::kInfoOutput, 3);
  EXPECT_NE(info.find("\n Scope trigger."), std::string::npos) << info;
  EXPECT_NE(dummy->GetInfoText(SDeviceImage::kInfoDevice, 0).find("CFG commands:\n"),
            std::string::npos);
}

TEST(DummyDevice, ProgrammedEdgesAreRecordedPerSequence) {
  CaptureLog log;
  auto dummy = Dummy({{"ch0", "P1, 10"}, {"ch1", "P2, 10"}});
  dummy->SetLoopDimensions(Slice({1, 1, 16, 16}));
  dummy->AllocateSequences(nullptr);
  // This selects what is recorded: only In_P1 is read, so edges of output 1 are accepted below but
  // leave no list entry.
  dummy->SetReadValue(dummy->FindProperty("In_P1"), nullptr, Slice({8}));
  // Sequence 200 of 16 x 16 keeps its own list.
  dummy->SelectSequence(200, true);
  // The result tells only that the edge was accepted, not that it was recorded: 1 comes back for
  // unread outputs and for another owner as well. The negative owners give -1.
  EXPECT_EQ(dummy->AddPulseEdge(0, 0, 1e-9L, kUp), 1);
  EXPECT_EQ(dummy->AddPulseEdge(0, 1, 1e-9L, kUp), 1);  // not read: not recorded
  EXPECT_EQ(dummy->AddPulseEdge(0, 2, 0.0L, kUp), 1);   // the scope trigger always is
  EXPECT_EQ(dummy->AddPulseEdge(-1, 0, 2e-9L, kDn), -1);
  EXPECT_EQ(dummy->AddPulseEdge(-2, 0, 2e-9L, kDn), -1);
  EXPECT_EQ(dummy->AddPulseEdge(1, 0, 2e-9L, kDn), 1);  // another owner: counted only
  ASSERT_EQ(dummy->GetEvents(0, 200).size(), 1u);
  EXPECT_EQ(dummy->GetEvents(0, 200)[0].Level, 1);
  EXPECT_TRUE(dummy->GetEvents(1, 200).empty());
  EXPECT_EQ(dummy->GetEvents(2, 200).size(), 1u);
  // 200 - 128 is 72: lists that wrapped at 128 entries would show the edge here too.
  EXPECT_TRUE(dummy->GetEvents(0, 72).empty());

  dummy->SelectSequence(SDummyDevice::kMaxSequences, true);
  EXPECT_EQ(dummy->AddPulseEdge(0, 2, 0.0L, kUp), 1);
  // The log has been capturing since the top of the test, so this counts the errors of all calls
  // so far, not just of the two above.
  EXPECT_EQ(log.Texts(mlError).size(), 2u);

  // SetReadValue is not repeated after this change, and the edge added below is not recorded. A
  // test that needs edges in run mode has to set its read values after ChangeMode, as the
  // transient test does.
  dummy->ChangeMode(SDeviceImage::kStateRun);  // recording ends with the mode change
  dummy->SelectSequence(200, true);
  EXPECT_TRUE(dummy->GetEvents(0, 200).empty());
  dummy->AddPulseEdge(0, 0, 1e-9L, kUp);
  EXPECT_TRUE(dummy->GetEvents(0, 200).empty());
}

// A dummy in run mode with a data index of one destination per slot.
struct DummyRun {
  explicit DummyRun(const Keys& keys) : dummy(Dummy(keys)) {
    dummy->LoadSettings(nullptr);
    dummy->SetAcquisitionEngine(&engine);
    dummy->EnableCommands(SDevice::kAcceptGetData);
  }
  // Call it after ChangeMode. The number of entries has to cover the sequences the slice delivers,
  // since each trace needs a destination: two sequences, two entries.
  void Read(const char* name, const SAcquisitionSlice& slice, int entries) {
    const int32_t p = dummy->FindProperty(name);
    dummy->SetReadValue(p, nullptr, slice);
    for (int i = 0; i < entries; ++i) dummy->PrepareDataIndex(p, i)->AddDest(0, 1.0);
  }
  // Runs the command in the calling thread, so the value is in place on return and no counter is
  // needed.
  void Set(const char* name, double value) {
    SInputCommand set(dummy.get(), dummy->FindProperty(name), 1, kActionSet, value, nullptr, 1);
    dummy->DoCommand(set, false);
  }
  void GetData() {
    SInputCommand get(dummy.get(), GetDataCommand, 0, kActionNone, 0.0, nullptr, 1);
    dummy->DoCommand(get, false);
  }
  // Declared before the device, so it is destroyed after it: the device holds a pointer to this
  // engine.
  RecordingEngine engine;
  std::unique_ptr<SDummyDevice> dummy;
};

TEST(DummyDevice, TransientsShowTheProgrammedPulses) {
  DummyRun run(Keys{{"ch0", "P1, 10"}});
  SDummyDevice& dummy = *run.dummy;
  run.Set("DwellTime", 0.25);  // binary fractions: the steps come out whole
  dummy.SetLoopDimensions(Slice({1, 1, 2}));
  dummy.AllocateSequences(nullptr);
  dummy.ChangeMode(SDeviceImage::kStateRun);
  run.Read("In_P1", Slice({10, 1, 2}, {1, 3}), 2);
  // Sequence 0: a pulse from step 3 to step 6 after the trigger; sequence 1: none.
  dummy.SelectSequence(0, true);
  // Output 1 is the scope trigger, as the only channel takes index 0. Steps count from its rising
  // edge: (1.0 - 0.25) / 0.25 = 3 and (1.75 - 0.25) / 0.25 = 6, so samples 3, 4 and 5 are high.
  dummy.AddPulseEdge(0, 1, 0.25L, kUp);
  dummy.AddPulseEdge(0, 0, 1.0L, kUp);
  dummy.AddPulseEdge(0, 0, 1.75L, kDn);
  dummy.AddPulseEdge(0, 1, 2.0L, kDn);
  dummy.SelectSequence(1, true);
  run.GetData();

  const auto traces = run.engine.Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].accumulations, 3u);
  EXPECT_EQ(traces[0].xStep, 0.25);
  std::vector<int> levels;
  // Rounding takes off the small noise that lies on the levels.
  for (double v : traces[0].values) levels.push_back(static_cast<int>(std::lround(v)));
  EXPECT_THAT(levels, ElementsAre(0, 0, 0, 3, 3, 3, 0, 0, 0, 0));  // high = repeats[1]
  EXPECT_EQ(traces[1].slot, 1);
  EXPECT_TRUE(std::all_of(traces[1].values.begin(), traces[1].values.end(),
                          [](double v) { return std::abs(v) < 0.1; }));

  // The output's idle level after its last edge.
  CaptureLog log;
  // Only the stretch behind the falling edge changes: samples 6 to 9 go from 0 to 3, while those
  // before the pulse stay low. Outputs 0 and 1 exist, so 7 is refused with an error.
  dummy.SetOutputPolarity(0, 1, 0);
  dummy.SetOutputPolarity(7, 1, 1);
  EXPECT_THAT(log.Texts(mlError), ElementsAre("Addressing of non exist channel (7)."));
  run.GetData();
  levels.clear();
  const auto again = run.engine.Traces();
  // The engine keeps the two traces of the first request, so index 2 is sequence 0 of the second
  // one.
  ASSERT_EQ(again.size(), 4u);
  for (double v : again[2].values) levels.push_back(static_cast<int>(std::lround(v)));
  EXPECT_THAT(levels, ElementsAre(0, 0, 0, 3, 3, 3, 3, 3, 3, 3));
}

TEST(DummyDevice, ASweptPropertyGivesTheSameCurveInEveryRun) {
  auto curve = [] {
    DummyRun run(
        Keys{{"par0", "Field, G, write"}, {"par1", "Signal, V, read"}, {"DataStyle", "Signal"}});
    run.dummy->ChangeMode(SDeviceImage::kStateRun);
    run.Read("Signal", Slice({1}), 1);
    std::vector<double> points;
    // 64 points in steps of 4, so point i belongs to field 4 * i and the line at 128 is point 32.
    for (int field = 0; field < 256; field += 4) {
      run.Set("Field", field);
      run.GetData();
      points.push_back(run.engine.Traces().back().values.at(0));
    }
    return points;
  };
  const std::vector<double> first = curve();
  // Compared exactly, on a device made anew for each curve: the noise has to repeat as well.
  EXPECT_EQ(curve(), first);
  // An absorption line at 128 stands out of noise of +-0.5.
  EXPECT_GE(first[32], 0.5);
  for (std::size_t i : {0, 8, 16, 48, 56, 63}) EXPECT_LE(std::abs(first[i]), 0.52) << i;
  // Single points may be off by the noise, so the line is judged by means: three points around 128
  // against six at the ends.
  double centre = 0, wings = 0;
  for (int d = -1; d <= 1; ++d) centre += first[static_cast<std::size_t>(32 + d)] / 3;
  for (std::size_t i : {0, 1, 2, 61, 62, 63}) wings += first[i] / 6;
  EXPECT_GT(centre - wings, 0.4);
}

// A transient of data style "Signal" holds an echo whose top sits at the
// written time and whose height falls as that time grows; the samples lie one
// dwell time apart.
TEST(DummyDevice, TheEchoFollowsTheWrittenTime) {
  DummyRun run(Keys{{"par0", "Re, V, read"},
                    {"par1", "Im, V, read"},
                    {"par2", "Tau, s, write"},
                    {"DataStyle", "Signal"}});
  run.dummy->ChangeMode(SDeviceImage::kStateRun);
  run.Set("DwellTime", 1e-9);
  run.Read("Re", Slice({512}), 1);
  struct Top {
    std::size_t at;
    double height;
  };
  auto top = [&](double tau) {
    run.Set("Tau", tau);
    run.GetData();
    // Traces() returns a copy; it needs a name here, or the reference to its last element would
    // dangle.
    const auto traces = run.engine.Traces();
    const auto& trace = traces.back();
    EXPECT_DOUBLE_EQ(trace.xStep, 1e-9);
    const auto peak = std::max_element(trace.values.begin(), trace.values.end());
    return Top{static_cast<std::size_t>(peak - trace.values.begin()), *peak};
  };
  const Top early = top(200e-9), late = top(400e-9);
  // 200 ns at 1 ns per sample is index 200; the margin of 8 samples allows for noise moving the
  // maximum.
  EXPECT_NEAR(static_cast<double>(early.at), 200.0, 8.0);
  EXPECT_NEAR(static_cast<double>(late.at), 400.0, 8.0);
  EXPECT_GT(early.height, late.height + 0.1);
  EXPECT_GT(late.height, 0.2);
}

TEST(DummyDevice, ReadsAndStylesFollowTheProperties) {
  DummyRun run(Keys{{"par0", "Level, V, readwrite"}, {"DataStyle", "Last"}});
  run.dummy->ChangeMode(SDeviceImage::kStateRun);
  run.Read("Level", Slice({3}), 1);
  run.Set("Level", 0.75);
  run.GetData();
  // Style "Last" repeats the value last set in all three samples; the plain get below delivers a
  // single one.
  EXPECT_THAT(run.engine.Traces().back().values, ElementsAre(0.75, 0.75, 0.75));
  SInputCommand read(run.dummy.get(), run.dummy->FindProperty("Level"), 0, kActionGet, 0.0, nullptr,
                     1);
  run.dummy->DoCommand(read, false);
  EXPECT_THAT(run.engine.Traces().back().values, ElementsAre(0.75));
  // Below idle only the times and the failure options are stored.
  run.dummy->SetState(SDeviceImage::kStateSuspended);
  run.Set("DwellTime", 2e-9);
  run.Set("Level", 0.25);
  EXPECT_EQ(run.dummy->FindPropImage("DwellTime")->GetValue(), 2e-9);
  EXPECT_EQ(run.dummy->FindPropImage("Level")->GetValue(), 0.75);
}

TEST(DummyDevice, NoResponceAlwaysKeepsGetDataQueuedUntilIdleIsRequested) {
  // Declared before the device, which uses it, and so destroyed after it.
  SDeviceThread thread("Dummy");
  DummyRun run(Keys{});
  run.dummy->SetThread(&thread);
  // 3 is the index of the option "Always".
  run.Set("No Responce", 3);
  SCounterEvent counter;
  run.dummy->RequestData(&counter, 0.0);
  // The time-out is the expected result: the request stays counted, as the command is never done.
  EXPECT_EQ(counter.Wait(200), SCounterEvent::kWaitTimeout);
  EXPECT_EQ(counter.GetCount(), 1);
  run.dummy->SetState(SDeviceImage::kStateIdleRequested);
  EXPECT_EQ(counter.Wait(60000), SCounterEvent::kWaitSignalled);
  // The thread is stopped before the device lets go of it, so no command is running on it by then.
  thread.Stop();
  run.dummy->SetThread(nullptr);
}

}  // namespace
