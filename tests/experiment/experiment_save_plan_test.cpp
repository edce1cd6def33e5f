// A save of an experiment without its data file: what every road writes, and
// that no load pairs such a header with a data file beside it.
#include "experiment/save_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "experiment/experiment.h"
#include "experiment/save_format.h"
#include "experiment_test_util.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

std::unique_ptr<SExperiment> RunWithTimes() {
  auto e = std::make_unique<SExperiment>();
  MakeTransientExperiment(*e, 16, 2);
  FillData(*e);
  e->SetTimes(1781222400, 1781222460, 60);
  return e;
}

// Writes a plan's parts as every road does and commits them.
bool SavePlanned(SExperiment& e, const SSavePlan& plan, std::vector<std::string>* removed) {
  SSaveFormat format;
  if (plan.headerAlone) format.DataFormat = SSaveFormat::kNoDataFile;
  const uint32_t tag = SAtomicFile::NewTag();
  std::vector<std::unique_ptr<SAtomicFile>> files;
  std::vector<SAtomicFile*> commit;
  for (const SSavePart& part : plan.parts) {
    files.push_back(std::make_unique<SAtomicFile>(part.path, SAtomicFile::kLargeBuffer, tag));
    commit.push_back(files.back().get());
    if (!e.WriteFilePart(part.part, files.back()->Stream(), format, true, "")) return false;
  }
  std::string error;
  const bool saved = CommitSavePlan(plan, commit, &error, removed);
  EXPECT_TRUE(saved) << error;
  return saved;
}

}  // namespace

// One decision for every road: a format with data of an experiment without
// any is a header alone; a header saved without its data file takes the
// pair's data file away.
TEST(ExperimentSavePlan, AFormatWithDataOfNoDataIsAHeaderAlone) {
  struct Case {
    int format;
    bool holdsData;
    std::vector<uint8_t> parts;
    bool headerAlone;
    bool noData;
  };
  const uint8_t h = SExperiment::fpHeader, b = SExperiment::fpBinary, t = SExperiment::fpText,
                tdms = SExperiment::fpTdms;
  const Case cases[] = {
      {kSaveWithData, true, {h, b}, false, false}, {kSaveWithData, false, {h}, true, true},
      {kSaveWithText, true, {h, t}, true, false},  {kSaveWithText, false, {h}, true, true},
      {kSaveHeaderOnly, true, {h}, true, false},   {kSaveHeaderOnly, false, {h}, true, false},
      {kSaveTdms, false, {tdms}, false, false},    {7, true, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + (c.holdsData ? " with data" : " without"));
    const SSavePlan plan = PlanExperimentSave("/d/h.exp", c.format, c.holdsData, "dat");
    std::vector<uint8_t> parts;
    for (const SSavePart& p : plan.parts) parts.push_back(p.part);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(plan.headerAlone, c.headerAlone);
    EXPECT_EQ(plan.noData, c.noData);
    EXPECT_EQ(plan.takenAway,
              c.headerAlone ? std::vector<std::string>{"/d/h.d01"} : std::vector<std::string>{});
  }
}

// A run's pair saved over as header and text, as header only, and as a
// template: the header says it has no data file and holds no run times, the
// old data file is gone with the same commit, and a data file put beside it
// afterwards (another user's copy of the right layout) gives no value to any
// load, which says so.
TEST(ExperimentSavePlan, AHeaderWithoutDataStandsAloneWhateverLiesBesideIt) {
  const fs::path dir = TestScratchDir();
  const std::string header = (dir / "h.exp").string(), data = (dir / "h.d01").string();
  for (const int format : {kSaveWithText, kSaveHeaderOnly}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(SaveNumberedRun(header, 7, 16, 2));
    const std::string runData = ReadFileBytes(data);
    auto e = RunWithTimes();
    std::vector<std::string> removed;
    ASSERT_TRUE(SavePlanned(*e, PlanExperimentSave(header, format, true, "dat"), &removed));
    EXPECT_EQ(removed, std::vector<std::string>{data});
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(fs::exists(dir / "h.dat"), format == kSaveWithText);
    const std::string text = ReadFileBytes(header);
    EXPECT_EQ(RunAndDataLines(text), std::vector<std::string>{});
    EXPECT_NE(text.find("\ndatafile = none\n"), std::string::npos) << text;

    // Another run's data file of the right layout copied in beside it.
    WriteFileBytes(data, runData);
    {
      CaptureLog log;
      auto loaded = SExperiment::LoadExperiment(header, "d01", {}, true);
      EXPECT_FALSE(loaded->HoldsMeasuredData());
      const std::vector<std::string> said = log.Texts(mlNotice);
      ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.Texts());
      EXPECT_NE(said[0].find("'" + data + "' beside it is no data of it"), std::string::npos)
          << said[0];
    }
    // A load that has a log of its own (a window's) says it there.
    std::string failure, missing;
    RecordingBox window;
    CaptureLog quiet;
    auto loaded = SExperiment::LoadExperiment(header, "d01", {}, true, UINT64_MAX, nullptr,
                                              &failure, &missing, &window);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(missing, "");
    EXPECT_FALSE(loaded->HoldsMeasuredData());
    ASSERT_EQ(window.posted.size(), 1u);
    EXPECT_EQ(window.posted[0].Text, loaded->LeftDataFileNotice());
    EXPECT_TRUE(quiet.Texts().empty());
    fs::remove(data);
    fs::remove(dir / "h.dat");
  }

  // A template of a run records no run either.
  auto e = RunWithTimes();
  ASSERT_TRUE(e->SaveToFiles(header, SSaveFormat{}, true, "", true));
  const std::string tpl = ReadFileBytes(dir / "h.tpl");
  EXPECT_EQ(RunAndDataLines(tpl), std::vector<std::string>{});
  EXPECT_NE(tpl.find("\ndatafile = none\n"), std::string::npos);
  EXPECT_NE(tpl.find("\nscans = 0, 0\n"), std::string::npos);
}
