/*
 * Tests the path of measured values from StreamArray to the acquisition engine and to the value a
 * property shows. SetReadValue gives a property its slice, PrepareDataIndex makes one entry per
 * offset, and destinations on an entry decide whether its trace goes to the engine. StreamArray
 * then turns a trace number into an offset and looks up that entry. The remaining tests cover
 * missing entries, conversion, refused slices and the life of the data index from preparation to
 * reset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_test_util.h"
#include "slice_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

// A device with one readable property whose data index has one entry, with a
// destination, per offset of the slice.
struct Streaming : ::testing::Test {
  // The slice comes first, then the entries. Each gets a destination because an entry without one
  // sends nothing to the engine. Passing fewer entries than the slice has offsets leaves the last
  // ones missing on purpose.
  void Bind(const SAcquisitionSlice& slice, int entries) {
    device.SetReadValue(0, nullptr, slice);
    for (int i = 0; i < entries; ++i) device.PrepareDataIndex(0, i)->AddDest(0, 1.0);
  }
  CaptureLog log;
  ProbeDevice device;
  // Declared after the device because its initializer calls it; members are initialized in the
  // order of declaration.
  SDeviceProp* prop = device.AddProperty("General", "Signal", "V", SPropImage::kAccessRead);
  RecordingEngine engine;
  Streaming() {
    prop->SetRange(-100.0, 100.0, true);
    device.SetAcquisitionEngine(&engine);
  }
};

TEST_F(Streaming, TracesGoToTheEntryOfTheirOffset) {
  // The first size is the length of a trace, 4 values, and the other two give 3 times 2, or 6
  // entries. Offset 4 is therefore step 1 of the first loop and step 1 of the second: 1 + 1 * 3.
  Bind(Slice({4, 3, 2}), 6);
  EXPECT_THAT(prop->strides, ElementsAre(1, 1, 3, 6, 6, 6));
  double v[4] = {1, 2, 3, 4.5};
  device.StreamArray(0, 4, v, 4, 2, 1e-9);
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].slot, 4);
  EXPECT_EQ(traces[0].accumulations, 2u);
  EXPECT_EQ(traces[0].xStep, 1e-9);
  EXPECT_EQ(prop->GetValue(), 4.5);  // the last value is shown
  EXPECT_EQ(prop->GetEntry(4)->accumulatedCount, 2u);
}

TEST_F(Streaming, AReadingIsShownAsMeasuredNeverClampedToARange) {
  Bind(Slice({1, 1, 1}), 1);
  // A read-only output with no range of its own, and one whose range the
  // instrument's reading exceeds.
  SDeviceProp* unranged = device.AddProperty("General", "Y", "V", SPropImage::kAccessRead);
  device.SetReadValue(1, nullptr, Slice({1, 1, 1}));
  device.PrepareDataIndex(1, 0)->AddDest(0, 1.0);
  for (double reading : {-8.27e-4, 250.0, -1e6}) {
    SCOPED_TRACE(reading);
    double v[1] = {reading};
    device.StreamArray(0, 0, v, 1, 1, 1.0);
    // The buffer is filled again so that the second property does not depend on what the first
    // call left in it.
    v[0] = reading;
    device.StreamArray(1, 0, v, 1, 1, 1.0);
    EXPECT_EQ(prop->GetValue(), reading);
    EXPECT_EQ(unranged->GetValue(), reading);
    EXPECT_EQ(engine.Traces().back().values, std::vector<double>{reading});
  }
}

TEST_F(Streaming, RepeatsLandOnTheSameEntry) {
  // 3 points run twice make traces 0 to 5. Trace 3 begins the second pass and folds back onto
  // entry 0, whose accumulated count becomes 1 + 1.
  Bind(Slice({1, 3, 1}, {1, 2}), 3);
  double v[1] = {1};
  device.StreamArray(0, 0, v, 1, 1, 1.0);
  device.StreamArray(0, 3, v, 1, 1, 1.0);
  const auto traces = engine.Traces();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].slot, 0);
  EXPECT_EQ(traces[1].slot, 0);
  EXPECT_EQ(prop->GetEntry(0)->accumulatedCount, 2u);
}

TEST_F(Streaming, AMissingEntryOrTraceIsLoggedAndDropped) {
  Bind(Slice({1, 3, 2}), 4);
  // A known value that a dropped trace must not overwrite.
  prop->SetValue(7.0);
  double v[1] = {1};
  // The slice has 6 offsets but 4 entries: 4 and 5 lack an entry, while 6 and -1 lie outside the
  // slice. 1 << 40 would become 0 if cut to 32 bits and would wrongly hit entry 0.
  for (int64_t trace : {int64_t{4}, int64_t{5}, int64_t{6}, int64_t{-1}, int64_t{1} << 40})
    device.StreamArray(0, trace, v, 1, 1, 1.0);
  EXPECT_EQ(log.Texts(mlWarning), std::vector<std::string>(5, "StreamArray: DataIndex absent"));
  EXPECT_EQ(log.messages.at(0).first, "Probe");
  EXPECT_TRUE(engine.Traces().empty());
  EXPECT_EQ(prop->GetValue(), 7.0);
  // Nothing at all for an unknown property or no values.
  device.StreamArray(0, 0, v, 0, 1, 1.0);
  device.StreamArray(3, 0, v, 1, 1, 1.0);
  EXPECT_TRUE(engine.Traces().empty());
}

// A property no run made places for (a run refused before they were made)
// shows its reading and says nothing: no fault happened.
TEST_F(Streaming, APropertyWithoutPlacesShowsTheReadingQuietly) {
  device.SetReadValue(0, nullptr, Slice({2}));
  // An empty index is a case of its own: with no entries the reading is shown without a warning,
  // while an index that has entries but lacks the one asked for warns and drops the trace.
  prop->RemoveEntries();
  double v[1] = {4.5};
  device.StreamArray(0, 0, v, 1, 1, 1.0);
  EXPECT_TRUE(engine.Traces().empty());
  EXPECT_EQ(prop->GetValue(), 4.5);
  EXPECT_TRUE(log.Texts(mlWarning).empty());
}

TEST_F(Streaming, AnEntryWithoutDestinationsOnlyShowsTheValue) {
  device.SetReadValue(0, nullptr, Slice({2}));
  device.PrepareDataIndex(0, 0);
  double v[2] = {1, 2};
  device.StreamArray(0, 0, v, 2, 1, 1.0);
  EXPECT_TRUE(engine.Traces().empty());
  EXPECT_EQ(prop->GetValue(), 2.0);
}

TEST_F(Streaming, ValuesAreConvertedToThePropertysDataType) {
  SAcquisitionSlice ints = Slice({2});
  ints.dataType = SAcquisitionSlice::kIntData;
  Bind(ints, 1);
  double v[2] = {2.7, -2.7};
  device.StreamArray(0, 0, v, 2, 1, 1.0);
  ASSERT_EQ(engine.Traces().size(), 1u);
  // Conversion cuts toward zero: rounding would give 3 and -3, and rounding down would give -3 for
  // the second value.
  EXPECT_THAT(engine.Traces()[0].values, ElementsAre(2.0, -2.0));

  SAcquisitionSlice doubles = Slice({2});
  // The new slice keeps the entry and destination made by Bind, so the next trace still reaches
  // the engine.
  device.SetReadValue(0, nullptr, doubles);
  int32_t w[2] = {5, -6};
  device.StreamArray(0, 0, w, 2, 1, 1.0);
  EXPECT_THAT(engine.Traces().at(1).values, ElementsAre(5.0, -6.0));
  EXPECT_EQ(prop->GetValue(), -6.0);
}

TEST_F(Streaming, ReadsOfWriteOnlyPropertiesAndBadSlicesAreRefused) {
  SDeviceProp* out = device.AddProperty("General", "Out", "V", SPropImage::kAccessWrite);
  device.SetReadValue(1, nullptr, Slice({8, 2}));
  EXPECT_EQ(out->sizes[0], 1);
  EXPECT_FALSE(out->readActive);
  EXPECT_THAT(log.Texts(mlError), ElementsAre("Trying to read from write-only property."));

  log.Clear();
  device.SetReadValue(0, nullptr, Slice({8, 0}));
  // 65536 times 65536 is 2^32, which wraps to 0 in 32 bits, so the product has to be checked in a
  // wider type or before multiplying.
  device.SetReadValue(0, nullptr, Slice({8, 65536, 65536}));
  EXPECT_EQ(prop->sizes[0], 1);
  EXPECT_EQ(log.Texts(mlError).size(), 2u);

  log.Clear();
  EXPECT_EQ(device.PrepareDataIndex(0, -1), nullptr);
  EXPECT_EQ(device.PrepareDataIndex(0, SDevice::kMaxDataIndexEntries), nullptr);
  EXPECT_EQ(device.PrepareDataIndex(9, 0), nullptr);
  // Three calls return null, but only two of them log an error.
  EXPECT_EQ(log.Texts(mlError).size(), 2u);
  EXPECT_EQ(prop->GetEntryCount(), 0);
}

TEST_F(Streaming, TheRunnerPreparesClearsAndReplacesTheDataIndex) {
  SDataIndex* third = device.PrepareDataIndex(0, 2);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->traceSlot, 2);
  // Asking for entry 2 also makes entries 0 and 1.
  EXPECT_EQ(prop->GetEntryCount(), 3);
  third->AddDest(4, -1.0);
  // Entries keep their place while the index grows.
  SDataIndex* last = device.PrepareDataIndex(0, 40);
  EXPECT_EQ(last, prop->GetEntry(40));
  // Callers hold on to entry pointers, so growing the index from 3 to 41 entries must not move
  // them.
  EXPECT_EQ(prop->GetEntry(2), third);

  device.ClearDataIndex(0);
  // Clearing empties the destinations but keeps the 41 entries, so pointers to them stay usable.
  EXPECT_EQ(prop->GetEntryCount(), 41);
  EXPECT_EQ(third->GetDestCount(), 0);

  SDataIndex entry;
  entry.AddDest(1, 1.0);
  // The queued read replaces the whole index with a copy of this one entry; third and last no
  // longer belong to the property from here on.
  device.QueueRead(0, entry, nullptr, 0);  // no thread: nothing runs
  ASSERT_EQ(prop->GetEntryCount(), 1);
  EXPECT_EQ(prop->GetEntry(0)->GetDestCount(), 1);

  device.SetReadValue(0, nullptr, Slice({4}));
  EXPECT_TRUE(prop->readActive);
  // A disabled or failed device ignores a change of mode, so it is made idle before the run.
  device.SetState(SDeviceImage::kStateIdle);
  device.ChangeMode(SDeviceImage::kStateRun);
  // Entering the run ends the read set up before it, while the entries stay until ResetToIdle
  // removes them.
  EXPECT_FALSE(prop->readActive);
  device.ResetToIdle();
  EXPECT_EQ(prop->GetEntryCount(), 0);
}

}  // namespace
