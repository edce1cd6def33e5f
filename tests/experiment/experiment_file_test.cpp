#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

#include "core/axis.h"
#include "core/byte_order.h"
#include "core/checksum.h"
#include "core/data_stream.h"
#include "core/mail_box.h"
#include "core/parameter.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "experiment/compiler.h"
#include "experiment/experiment.h"
#include "experiment/experiment_files.h"
#include "experiment_test_util.h"

namespace fs = std::filesystem;

namespace {

uint32_t U32(const std::string& s, size_t offset) { return GetLE32(s.data() + offset); }

// Drops the lines that hold times: they are not read back.
std::string WithoutTimes(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("starttime", 0) && line.rfind("finishtime", 0)) out += line + "\n";
  return out;
}

// A rich experiment: signal axis with two data sets, an X axis with a
// parameter and option r, a decision, setup parameters, settings and info.
void MakeRichExperiment(SExperiment& e, int points) {
  MakeTransientExperiment(e, points, 2);
  SAxis* x = e.expAxes.GetAxis(0x800, true);
  x->SetPointCount(3);
  x->SetOptionBits(1);
  auto* b0 = x->CreateVariable("B0", 1);
  b0->SetSource("field@magnet");
  b0->SetDefinitionText("3400 G to 3500 G");
  b0->ParseDefinition();
  auto* d = e.expAxes.GetAxis(0x100, true)->CreateVariable("dec", 2);
  d->SetDefinitionText("csSmallerThan,dtRepeat,dtAccept,5");
  auto* p = e.setupAxes.GetAt(1)->CreateVariable("att", 1);
  p->SetSource("att@mw");
  p->SetDefinitionText("10 dB");
  p->ParseDefinition();
  e.RebuildStreams();
  e.name = "Rich";
  e.programText = {"time t = 10 ns", "a = [1, 2,", "[3]]", "", "detect 'a'"};
  e.warmUp = 1;
  e.warmUpScans = 3;
  e.warmUpTime = 0.5;
  e.packAxis = 2;
  e.maxSeqPerShot = 7;
  e.SetTimes(1781222400, 1781222400 + 3725, 3725);
  e.AddDeviceSettings("A", "p1", "1");
  e.AddDeviceSettings("A", "p2", "two words");
  e.AddDeviceSettings("B", "q", "3");
  e.sampleInfo.fields.emplace_back("sample", 0x10);
  e.sampleInfo.fields.back().text = "DPPH";
}

}  // namespace

TEST(ExperimentHeader, LayoutOfTheHeader) {
  SExperiment e;
  MakeRichExperiment(e, 64);
  SAxis* x = e.expAxes.GetAxis(0x800, false);
  x->SetPointCount(64);
  std::ostringstream out;
  ASSERT_TRUE(e.WriteFilePart(0, out, SSaveFormat{}, true, "Demon"));
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("[general]\nversion = 1.1\ndemon = Demon\nname = Rich\n", 0), 0u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("totaltime = 1h 2min 5s\n"), std::string::npos);
  std::ostringstream data;
  ASSERT_TRUE(e.WriteFilePart(1, data, SSaveFormat{}, true, "Demon"));
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(0, data.str().data(), data.str().size()));
  EXPECT_NE(text.find("stream_type = 0\ndatasize = " + std::to_string(e.BinaryDataSize(0)) +
                      "\ndatacrc = " + crc +
                      "\n\n[text]\n\n[sweep]\ntransient = T,64,1,a,b\nsweep0 = Xr,64,1,B0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n[A]\np1 = 1\np2 = two words\n\n[B]\nq = 3\n"), std::string::npos);
  EXPECT_NE(text.find("[program]\ntime t = 10 ns\na = [1, 2,\n [3]]\n\ndetect 'a'\n"),
            std::string::npos);
  // No prefix for G: "3.4 kG" would read again as 3.4 in the unit "kG".
  EXPECT_NE(text.find("B0 = 3400 G to 3500 G;p;field@magnet\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[sample_info]\nsample = DPPH\n"), std::string::npos);
}

TEST(ExperimentHeader, LongVariableValueInPieces) {
  SExperiment e;
  auto* v = e.expAxes.GetAt(0)->CreateVariable("v", 0);
  // definition (empty) ";" letters "a" ";" source: 3000 characters in all.
  v->SetSource(std::string(3000 - 3 - 4, 's') + "@dev");
  std::ostringstream out;
  e.WriteHeader(out, true, "");
  const std::string text = out.str();
  const size_t start = text.find("v = *****\n");
  ASSERT_NE(start, std::string::npos);
  std::istringstream in(text.substr(start));
  std::string line;
  std::vector<size_t> pieces;
  std::getline(in, line);
  for (int k = 0; k < 3; ++k) {
    std::getline(in, line);
    ASSERT_EQ(line.rfind("v_" + std::to_string(k) + " = *", 0), 0u);
    pieces.push_back(line.size() - 7 - 1);
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{1021, 1021, 958}));
  std::getline(in, line);
  EXPECT_EQ(line, "v_3 = *****");
}

TEST(ExperimentHeader, SaveLoadSaveIsIdentical) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeRichExperiment(e, 16);
  FillData(e);
  e.deviceConfigName = "dummy.cfg";
  e.pulseConfigName = "dummy.cfp";
  e.streams[0]->SetDwellTime(2e-9);
  SSaveFormat format;
  format.DataFormat = 1;
  const std::string path = (dir / "run.exp").string();
  std::string error;
  ASSERT_TRUE(e.SaveToFiles(path, format, false, "Demon", false, &error)) << error;

  auto loaded = SExperiment::LoadExperiment(path, "d01", {"A", "B"}, true);
  EXPECT_EQ(loaded->name, "Rich");
  EXPECT_EQ(loaded->fileName, path);
  EXPECT_EQ(loaded->programText, e.programText);
  EXPECT_EQ(loaded->warmUpTime, 0.5);
  EXPECT_EQ(loaded->maxSeqPerShot, 7);
  ASSERT_EQ(loaded->deviceSettings.size(), 3u);
  EXPECT_EQ(loaded->deviceSettings[1].value, "two words");
  SAxis* x = loaded->expAxes.GetAxis(0x800, false);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->GetFlags() & 1, 1);
  EXPECT_EQ(x->GetPointCount(), 3);
  ASSERT_EQ(loaded->streams.size(), 2u);
  EXPECT_EQ(loaded->streams[0]->name, "Re");
  EXPECT_DOUBLE_EQ(loaded->streams[0]->GetDwellTime(), 2e-9);
  EXPECT_EQ(loaded->streams[0]->GetScans(), 1u);
  const double* values = loaded->streams[1]->DoubleBuffer(SDataStream::kSumBuffer);
  ASSERT_NE(values, nullptr);
  EXPECT_DOUBLE_EQ(values[5], 3.5);

  // The run's record comes back as it was written, not the moment of the load.
  EXPECT_EQ(loaded->startTime, e.startTime);
  EXPECT_EQ(loaded->finishTime, e.finishTime);
  EXPECT_EQ(loaded->totalTime, e.totalTime);
  EXPECT_EQ(loaded->deviceConfigName, "dummy.cfg");
  EXPECT_EQ(loaded->pulseConfigName, "dummy.cfp");

  const std::string again = (dir / "again.exp").string();
  ASSERT_TRUE(loaded->SaveToFiles(again, format, false, "Demon", false, &error)) << error;
  EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(again));
  EXPECT_EQ(ReadFileBytes(dir / "run.d01"), ReadFileBytes(dir / "again.d01"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 4)
      << "no temporaries left";
}

// An experiment no run has measured holds no data and records no run times;
// a run's values, or a file's, are data.
TEST(ExperimentHeader, AnExperimentWithoutARunRecordsNoTimes) {
  SExperiment e;
  MakeTransientExperiment(e, 8, 1);
  EXPECT_FALSE(e.HoldsMeasuredData());
  std::ostringstream header;
  ASSERT_TRUE(e.WriteFilePart(0, header, SSaveFormat{}, true, "Demon"));
  for (const char* key : {"starttime", "finishtime", "totaltime"})
    EXPECT_EQ(header.str().find(key), std::string::npos) << key << "\n" << header.str();
  FillData(e);
  EXPECT_TRUE(e.HoldsMeasuredData());

  const fs::path path = TestScratchDir() / "measured.exp";
  ASSERT_TRUE(e.SaveToFiles(path.string(), SSaveFormat{}, true, "Demon", false));
  auto loaded = SExperiment::LoadExperiment(path.string(), "d01", {}, true);
  EXPECT_TRUE(loaded->HoldsMeasuredData());
  auto alone = SExperiment::LoadExperiment(path.string(), "d01", {}, false);
  EXPECT_FALSE(alone->HoldsMeasuredData());
}

// Header times read back as written, and only text of their form reads.
TEST(ExperimentHeader, HeaderTimesReadBack) {
  for (const int64_t t : {int64_t{1781222400}, int64_t{1766000000}, int64_t{86400}}) {
    int64_t back = 0;
    ASSERT_TRUE(ParseHeaderTime(FormatHeaderTime(t), back)) << FormatHeaderTime(t);
    EXPECT_EQ(back, t);
    ASSERT_TRUE(ParseRunDuration(FormatRunDuration(t % 400000), back));
    EXPECT_EQ(back, t % 400000);
  }
  int64_t untouched = 7;
  for (const char* text : {"", "Fri Jun 12 00:00:00", "Fri Jux 12 00:00:00 2026",
                           "Fri Jun 12 25:00:00 2026", "Fri Jun 12 0:00:00 20260", "1h 2min"})
    EXPECT_FALSE(ParseHeaderTime(text, untouched) || ParseRunDuration(text, untouched)) << text;
  EXPECT_EQ(untouched, 7);
}

namespace {

// The time zone of the process for one scope (a zone whose clocks skip an hour).
class ScopedZone {
public:
  explicit ScopedZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) previous_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

private:
  std::optional<std::string> previous_;
};

// The value of a [general] line of a header's text; nullopt without one.
std::optional<std::string> GeneralLine(const std::string& text, const std::string& key) {
  const size_t at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + key.size() + 4;
  return text.substr(from, text.find('\n', from) - from);
}

}  // namespace

// A time line that names no moment a clock shows is dropped with a warning
// at load; a save writes it nowhere as another moment.
TEST(ExperimentHeader, ATimeThatNamesNoMomentIsNeverSavedAsAnother) {
  const ScopedZone berlin("Europe/Berlin");
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 8, 1);
  FillData(e);
  e.SetTimes(1781222400, 1781222412, 12);
  const std::string path = (dir / "t.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "Demon", false));
  const std::string saved = ReadFileBytes(path);
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {{"starttime", "Mon Feb 30 10:00:00 2026"},
                        {"starttime", "Fri Jun 12 10:00:60 2026"},
                        // 02:30 on 29 March 2026 is skipped in Berlin.
                        {"starttime", "Sun Mar 29 02:30:00 2026"},
                        {"finishtime", "Tue Apr 31 23:59:59 2026"},
                        {"totaltime", "12 seconds"},
                        {"totaltime", "0h 75min 0s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text);
    std::string text = saved;
    const std::string old = std::string(c.key) + " = " + *GeneralLine(saved, c.key);
    text.replace(text.find(old), old.size(), std::string(c.key) + " = " + c.text);
    WriteFileBytes(path, text);
    CaptureLog log;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    ASSERT_TRUE(loaded->HoldsMeasuredData());
    // Said at the default report level.
    const auto warnings = log.Texts(mlNotice);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.text), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("dropped"), std::string::npos) << warnings[0];
    const std::string again = (dir / "again.exp").string();
    ASSERT_TRUE(loaded->SaveToFiles(again, SSaveFormat{}, true, "Demon", false));
    const std::string back = ReadFileBytes(again);
    EXPECT_FALSE(GeneralLine(back, c.key)) << back;
    // Only the line said is dropped: the others (a total beside a dropped
    // start too) come back as they were.
    for (const char* other : {"starttime", "finishtime", "totaltime"})
      if (std::string(c.key) != other)
        EXPECT_EQ(GeneralLine(back, other), GeneralLine(saved, other)) << other;
  }
}

// A variable line that no axis names is applied to nothing: the load says
// so at the default report level, and a save writes it back as it was.
TEST(ExperimentHeader, AVariableLineNoAxisNamesIsSaidAndSavedBack) {
  const fs::path dir = TestScratchDir();
  const std::string path = (dir / "p.exp").string();
  {
    SExperiment e;
    MakeTransientExperiment(e, 8, 1);
    ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "Demon", false));
  }
  std::string text = ReadFileBytes(path);
  const std::string long_(300, 'x');
  text.replace(text.find("[params]\n"), 9,
               "[params]\nstray = 200 ns step 10 ns;p;PPL variable\nlong = " + long_ + "\n");
  WriteFileBytes(path, text);
  CaptureLog log;
  auto loaded = SExperiment::LoadExperiment(path, "d01", {}, false);
  const auto said = log.Texts(mlNotice);
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(log.Texts());
  EXPECT_NE(said[0].find("\"stray = 200 ns step 10 ns;p;PPL variable\" in [params] is not applied"),
            std::string::npos)
      << said[0];
  const std::string again = (dir / "again.exp").string();
  ASSERT_TRUE(loaded->SaveToFiles(again, SSaveFormat{}, true, "Demon", false));
  auto back = SExperiment::LoadExperiment(again, "d01", {}, false);
  ASSERT_EQ(back->unappliedVariables.size(), 2u);
  EXPECT_EQ(back->unappliedVariables[0].value, "200 ns step 10 ns;p;PPL variable");
  EXPECT_EQ(back->unappliedVariables[1].value, long_);
  EXPECT_NE(ReadFileBytes(again).find("\nstray = 200 ns step 10 ns;p;PPL variable\n"),
            std::string::npos);
}

TEST(ExperimentHeader, MissingPartsTakeDefaults) {
  const fs::path dir = TestScratchDir();
  {
    std::ofstream(dir / "a.exp")
        << "[general]\nversion = 1.1\nname = A\n"
           "[sweep]\ntransient = T,4,1,x,y\nsweep0 = X\nsweep1 = Q,2,1\nsweep2 = P,1,1\n"
           "[program]\n\n\nline1\n\nline2\n\n[scope]\n";
  }
  auto e = SExperiment::LoadExperiment((dir / "a.exp").string(), "d01", {}, true);
  EXPECT_EQ(e->name, "A");
  EXPECT_EQ(e->programText, (std::vector<std::string>{"line1", "", "line2"}));
  ASSERT_EQ(e->streams.size(), 2u);
  EXPECT_EQ(e->streams[0]->name, "Re");
  EXPECT_EQ(e->streams[0]->unit, "V");
  EXPECT_EQ(e->streams[1]->unit, "");
  EXPECT_DOUBLE_EQ(e->streams[1]->GetDwellTime(), 1e-9);
  EXPECT_EQ(e->fileName, "") << "no data file";

  auto none = SExperiment::LoadExperiment((dir / "missing.exp").string(), "d01", {}, true);
  EXPECT_EQ(none->name, "Experiment");
  EXPECT_EQ(none->programText, std::vector<std::string>{"detect 'a'"});
}

TEST(ExperimentHeader, HostileHeadersLoadWithoutHarm) {
  const fs::path dir = TestScratchDir();
  const char* texts[] = {
      "[general]\nversion = 1\n[sweep]\ntransient = T,64,1,a\n[streams]\ntriggers = 2000000000\n",
      ("[general]\nversion = 1\ntformat = 77\n[sweep]\ntransient = T,abc,-3,a\n"
       "sweep0 = X,-5,1\nsweep1 = Z,2\nsweep2 = Y,4,1,a\n"
       "[streams]\ntriggers = -4\nscans = -1e300, nan\ndwelltime = x\n"),
      "[general]\nversion = 1\nnormalized = false\n[streams]\nscans = 1e300, 7.9\n",
  };
  for (const char* text : texts) {
    { std::ofstream(dir / "h.exp", std::ios::binary | std::ios::trunc) << text; }
    auto e = SExperiment::LoadExperiment((dir / "h.exp").string(), "d01", {}, true);
    EXPECT_GE(e->expAxes.GetTriggers(), 1);
    EXPECT_LE(e->tformat, 2);
    for (SDataStream* s : e->streams) EXPECT_GE(s->GetScans(), 1u);
  }
}

TEST(ExperimentDataFile, LayoutAndTemplate) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  // Two data sets of 1024 points, as the axes give them (a save writes only
  // a pair that loads).
  MakeTransientExperiment(e, 1024, 2);
  e.streams[0]->AllocateMemory();
  const SDataHeader shape = *e.streams[1];
  e.streams.replace(
      1, std::make_unique<SDataStream>());  // a set without a buffer still fills its place
  *e.streams[1] = shape;
  SSaveFormat format;
  format.DataFormat = 1;
  std::string why;
  ASSERT_TRUE(e.SaveToFiles((dir / "x.exp").string(), format, true, "", false, &why)) << why;
  const std::string d01 = ReadFileBytes(dir / "x.d01");
  ASSERT_EQ(d01.size(), 56u + 2 * 1024 * 4);
  EXPECT_EQ(U32(d01, 0), 2u);
  EXPECT_EQ(U32(d01, 4), 1u);
  EXPECT_EQ(U32(d01, 8), 1u);
  EXPECT_EQ(U32(d01, 12), 1024u);
  EXPECT_EQ(U32(d01, 16), 1u);
  EXPECT_EQ(U32(d01, 20), 1u);
  EXPECT_EQ(U32(d01, 24), 1u);
  EXPECT_EQ(U32(d01, 28), 1024u);

  ASSERT_TRUE(e.SaveToFiles((dir / "t.exp").string(), format, true, "", true));
  EXPECT_TRUE(fs::exists(dir / "t.tpl"));
  EXPECT_FALSE(fs::exists(dir / "t.d01"));
  EXPECT_FALSE(fs::exists(dir / "t.exp"));

  std::string error;
  EXPECT_FALSE(
      e.SaveToFiles((dir / "no" / "dir" / "y.exp").string(), format, true, "", false, &error));
  EXPECT_FALSE(error.empty());
}

TEST(ExperimentDataFile, DamagedDataFilesAreRefused) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 32, 2);
  FillData(e);
  const std::string path = (dir / "r.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  // As an older header, without the data size and checksum: the shapes are
  // checked.
  std::string header = ReadFileBytes(path);
  for (const char* name : {"datasize = ", "datacrc = "}) {
    const size_t key = header.find(name);
    ASSERT_NE(key, std::string::npos);
    header.erase(key, header.find('\n', key) + 1 - key);
  }
  WriteFileBytes(path, header);
  const std::string good = ReadFileBytes(dir / "r.d01");
  auto patched = [&](size_t offset, uint32_t v) {
    std::string s = good;
    PutLE32(&s[offset], v);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"three sets", patched(0, 3)},
      {"truncated", good.substr(0, good.size() - 3)},
      {"other shape", patched(12, 16)},
      {"hostile count", patched(0, 0x40000000)},
      {"hostile total", patched(28, 0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    { std::ofstream(dir / "r.d01", std::ios::binary | std::ios::trunc) << c.bytes; }
    CaptureLog log;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    ASSERT_EQ(log.messages.size(), 1u) << c.what;
    EXPECT_EQ(log.messages[0].second,
              "Experiment load error. Header file does not correspond to binary data.");
    EXPECT_FALSE(loaded->streams[0]->IsDataValid()) << c.what;
  }
}

TEST(ExperimentDataFile, AHeaderTakesOnlyTheDataFileOfItsOwnSave) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 32, 2);
  FillData(e);
  const std::string path = (dir / "p.exp").string();
  SSaveFormat doubles;
  ASSERT_TRUE(e.SaveToFiles(path, doubles, true, "", false));
  const std::string header = ReadFileBytes(path);
  EXPECT_NE(header.find("datasize = " + std::to_string(fs::file_size(dir / "p.d01")) + "\n"),
            std::string::npos);
  // The same shapes in the other value format: a data file of another save.
  const std::string ofDoubles = ReadFileBytes(dir / "p.d01");
  SSaveFormat floats;
  floats.DataFormat = 1;
  ASSERT_TRUE(e.SaveToFiles((dir / "q.exp").string(), floats, true, "", false));
  WriteFileBytes(dir / "p.d01", ReadFileBytes(dir / "q.d01"));
  {
    CaptureLog log;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_NE(log.messages[0].second.find("they are not one pair"), std::string::npos)
        << log.messages[0].second;
    EXPECT_FALSE(loaded->streams[0]->IsDataValid());
  }
  WriteFileBytes(dir / "p.d01", ofDoubles);
  CaptureLog log;
  auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(loaded->streams[0]->IsDataValid());
  // A template has no data file and records no size.
  ASSERT_TRUE(e.SaveToFiles(path, doubles, true, "", true));
  EXPECT_EQ(ReadFileBytes(dir / "p.tpl").find("datasize"), std::string::npos);
}

// A pair large enough that its checksum is worked out beside the writes and
// the reads: the header records the CRC-32 of the data file's bytes, and a
// data file of the same size with other bytes leaves no value behind.
TEST(ExperimentDataFile, ALargePairIsCheckedWhole) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 65536, 3);
  FillData(e);
  const std::string path = (dir / "big.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  const std::string bytes = ReadFileBytes(dir / "big.d01");
  ASSERT_GT(bytes.size(), std::size_t{1} << 20);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(0, bytes.data(), bytes.size()));
  EXPECT_NE(ReadFileBytes(path).find(std::string("\ndatacrc = ") + crc + "\n"), std::string::npos);
  {
    CaptureLog log;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    EXPECT_TRUE(log.messages.empty());
    for (SDataStream* s : loaded->streams) EXPECT_TRUE(s->IsDataValid());
  }
  // One value changed at the end: the values before it were read already.
  std::string other = bytes;
  other[other.size() - 2] ^= 0x10;
  WriteFileBytes(dir / "big.d01", other);
  CaptureLog log;
  auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_NE(log.messages[0].second.find("(its checksum differs)"), std::string::npos);
  for (SDataStream* s : loaded->streams) {
    EXPECT_FALSE(s->IsDataValid());
    EXPECT_FALSE(s->HasData());
  }
}

// A checksum that is there but does not read would turn the check off: the
// header is refused with its reason, and no data file of its size loads
// through it.
TEST(ExperimentDataFile, AChecksumThatDoesNotReadIsRefused) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 32, 2);
  FillData(e);
  const std::string path = (dir / "c.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  const std::string header = ReadFileBytes(path);
  const size_t key = header.find("datacrc = ");
  ASSERT_NE(key, std::string::npos);
  const size_t end = header.find('\n', key);
  const std::string good = ReadFileBytes(dir / "c.d01");
  std::string swapped = good;
  swapped.back() ^= 0x01;
  WriteFileBytes(dir / "c.d01", swapped);
  for (const std::string value :
       {"1234567", "zzzzzzzz", "123456789", "", "0x123456", "-1234567", "1234567g"}) {
    WriteFileBytes(path, header.substr(0, key) + "datacrc = " + value + header.substr(end));
    CaptureLog log;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    ASSERT_EQ(log.messages.size(), 1u) << value;
    EXPECT_EQ(log.messages[0].second,
              "Experiment load error. Header '" + path +
                  "' records the checksum of its data file as \"" + value +
                  "\", which is not eight hex digits: the data file cannot be checked. Remove the "
                  "line \"datacrc = ...\" to load the pair unchecked.");
    for (SDataStream* s : loaded->streams) EXPECT_FALSE(s->IsDataValid()) << value;
  }
  // Upper-case digits are hex digits too.
  std::string upper = header.substr(key + 10, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteFileBytes(dir / "c.d01", good);
  WriteFileBytes(path, header.substr(0, key) + "datacrc = " + upper + header.substr(end));
  CaptureLog log;
  auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_TRUE(loaded->streams[0]->IsDataValid());
}

// A trigger count changed after the data sets were built gives data of
// another shape than the header describes: that pair would not load, so the
// save is refused and the files of the last save stay.
TEST(ExperimentDataFile, ASaveThatCouldNotBeLoadedIsRefused) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 8, 2);
  FillData(e);
  const std::string path = (dir / "t.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  const std::string header = ReadFileBytes(path);
  const std::string data = ReadFileBytes(dir / "t.d01");

  e.SetTriggers(3);
  std::string error;
  {
    CaptureLog log;
    EXPECT_FALSE(e.SaveToFiles(path, SSaveFormat{}, true, "", false, &error));
    EXPECT_NE(error.find("Run the experiment again with this set-up"), std::string::npos) << error;
    ASSERT_EQ(log.Texts(mlError).size(), 1u);
  }
  EXPECT_EQ(ReadFileBytes(path), header);
  EXPECT_EQ(ReadFileBytes(dir / "t.d01"), data);
  // The set-up alone still saves as a template.
  EXPECT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", true));

  // Data sets rebuilt for the new count: the pair is written and loads.
  e.RebuildStreams();
  FillData(e);
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false, &error)) << error;
  CaptureLog log;
  auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  EXPECT_TRUE(log.messages.empty());
  EXPECT_EQ(loaded->GetTriggers(), 3);
  EXPECT_TRUE(loaded->streams[0]->IsDataValid());
  EXPECT_EQ(loaded->streams[0]->total, e.streams[0]->total);
}

namespace {
// Numbers written with "," by this locale would break every reader.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};
}  // namespace

TEST(ExperimentTextExport, TitleAndTable) {
  SExperiment e;
  MakeTransientExperiment(e, 4, 1);
  FillData(e);
  e.streams[0]->SetDwellTime(1e-4);
  e.streams[0]->unit = "V";
  SSaveFormat format;
  format.PrintHeader = true;
  std::ostringstream out;
  out.imbue(std::locale(std::locale::classic(), new CommaPunct));
  e.WriteFilePart(4, out, format, false, "");
  // The axis follows the data set: 0 step 0.1 ms, so no prefix.
  EXPECT_EQ(out.str(), "X [s]  Y [V]\n0  0\n0.0001  0.5\n0.0002  1\n0.0003  1.5\n");
  EXPECT_EQ(std::use_facet<std::numpunct<char>>(out.getloc()).decimal_point(), ',')
      << "locale restored";

  // An X axis that starts at 1 ms is written in milliseconds.
  SParameter x("x");
  x.SetUnit("s");
  x.SetLength(4);
  x.SetDefinitionText("1 ms step 0.5 ms");
  x.ParseDefinition();
  const int prefix = PrefixIndexOf(x.GetValueAt(0));
  std::vector<SDataStream*> sets{e.streams[0]};
  std::ostringstream title, table;
  e.WriteTextHeader(title, format, sets, x, nullptr, prefix);
  e.WriteTextTable(table, format, sets, &x, prefix);
  EXPECT_EQ(title.str(), "X [ms]  Y [V]\n");
  EXPECT_EQ(table.str(), "1  0\n1.5  0.5\n2  1\n2.5  1.5\n");
}

TEST(ExperimentTextExport, TwoDimensionalTable) {
  SExperiment e;
  MakeTransientExperiment(e, 3, 2);
  SAxis* x = e.expAxes.GetAxis(0x800, true);
  x->SetPointCount(2);
  auto* b = x->CreateVariable("B", 1);
  b->SetDefinitionText("1 G to 2 G");
  b->ParseDefinition();
  e.RebuildStreams();
  FillData(e);
  SSaveFormat format;
  format.PrintX = false;
  std::ostringstream out;
  e.ExportText(out, format);
  // Rows: signal points; per X point the two sets, separated by the separator.
  EXPECT_EQ(out.str(), "0 1  1.5 2.5\n0.5 1.5  2 3\n1 2  2.5 3.5\n");

  // The title names every set at every point of the second dimension.
  format.PrintHeader = true;
  std::ostringstream titled;
  e.ExportText(titled, format);
  EXPECT_EQ(titled.str().substr(0, titled.str().find('\n')), " Re/1 G Im/1 G   Re/2 G Im/2 G");
}

TEST(ExperimentExample, EchoLoadsCompilesAndSavesAsWritten) {
  const fs::path example = ExampleFile("echo.exp");
  ASSERT_TRUE(fs::exists(example));
  auto e = SExperiment::LoadExperiment(example.string(), "d01", {}, true);
  EXPECT_EQ(e->name, "Two-pulse echo");
  ASSERT_EQ(e->streams.size(), 2u);
  EXPECT_EQ(e->streams[0]->GetSize(0), 512u);
  EXPECT_EQ(e->streams[0]->GetSize(1), 64u);

  const fs::path dir = TestScratchDir();
  SCompiler compiler;
  compiler.SetWorkDir(dir.string());
  compiler.AddPulseCommand("pulse", 3);
  compiler.AddPulseCommand("scope", 1);
  EXPECT_EQ(compiler.Compile(e->programText, e->program), 0)
      << ::testing::PrintToString(compiler.LastMessages());

  // Loaded without a data file, nothing was measured: a save writes every
  // point as missing, not as a 0.
  std::ostringstream values;
  ASSERT_TRUE(e->WriteBinaryData(values, SSaveFormat{}, false));
  const std::string points = values.str().substr(8 + 2 * 24);
  ASSERT_EQ(points.size(), 2u * 512 * 64 * 8);
  for (std::size_t at = 0; at < points.size(); at += 8) {
    double v;
    std::memcpy(&v, points.data() + at, 8);
    ASSERT_TRUE(std::isnan(v)) << at / 8;
  }

  e->startTime = e->finishTime = 1781222400;
  ASSERT_TRUE(e->SaveToFiles((dir / "echo.exp").string(), SSaveFormat{}, true, "", true));
  EXPECT_EQ(WithoutTimes(ReadFileBytes(dir / "echo.tpl")), WithoutTimes(ReadFileBytes(example)));
}

TEST(ExperimentHeader, InfoTextOfSeveralLinesRoundTrips) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 4, 1);
  e.sampleInfo.fields.emplace_back("notes", kInfoMemo);
  // Written as it is, the second line would open a device section of its own.
  e.sampleInfo.fields.back().text = "grown 2026\n[Dummy]\nField = 1\n\nend";
  e.sampleInfo.fields.emplace_back("sample", kInfoText);
  e.sampleInfo.fields.back().text = "DPPH";
  const std::string path = (dir / "m.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", true));
  auto loaded = SExperiment::LoadExperiment((dir / "m.tpl").string(), "d01", {"Dummy"}, false);
  EXPECT_TRUE(loaded->deviceSettings.empty());
  ASSERT_EQ(loaded->sampleInfo.fields.size(), 2u);
  EXPECT_EQ(loaded->sampleInfo.fields[0].text, "grown 2026\n[Dummy]\nField = 1\n\nend");
  EXPECT_EQ(loaded->sampleInfo.fields[1].text, "DPPH");
  ASSERT_TRUE(loaded->SaveToFiles((dir / "n.exp").string(), SSaveFormat{}, true, "", true));
  EXPECT_EQ(WithoutTimes(ReadFileBytes(dir / "m.tpl")), WithoutTimes(ReadFileBytes(dir / "n.tpl")));
}

TEST(ExperimentHeader, ProgramLinesNeverReachOtherSections) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 4, 1);
  // Lines of a program that look like a section and a key of the header.
  e.programText = {"a = [1,", "[presetup]", "x = 5", "  [Dummy]", "Field = 2", "detect 'a'"};
  ASSERT_TRUE(e.SaveToFiles((dir / "p.exp").string(), SSaveFormat{}, true, "", true));
  auto loaded = SExperiment::LoadExperiment((dir / "p.tpl").string(), "d01", {"Dummy"}, false);
  EXPECT_EQ(loaded->programText, e.programText);
  EXPECT_TRUE(loaded->setupAxes.GetAt(0)->Variables().empty());
  EXPECT_TRUE(loaded->deviceSettings.empty());
}

TEST(ExperimentHeader, HeaderPromisingMoreThanMemoryAllocatesNothing) {
  const fs::path dir = TestScratchDir();
  // 64 data sets of 2^28 points each (128 GiB): far more than the machine holds.
  std::string names;
  for (int i = 0; i < 64; ++i) names += ",v" + std::to_string(i);
  {
    std::ofstream(dir / "h.exp")
        << "[general]\nversion = 1.1\n[sweep]\ntransient = T,65536,1" << names
        << "\nsweep0 = X,4096,1,p\n[params]\np = 1 G step 1 G;p;PPL variable\n";
  }
  CaptureLog log;
  auto e = SExperiment::LoadExperiment((dir / "h.exp").string(), "d01", {}, true);
  ASSERT_EQ(e->streams.size(), 64u);
  EXPECT_EQ(e->streams[0]->total, 1u << 28);
  for (const SDataStream* s : e->streams) EXPECT_FALSE(s->HasData());
  EXPECT_TRUE(log.messages.empty()) << log.messages[0].second;
}

// The text export of a loaded experiment used to label its columns with
// the values 0 until the parameters were evaluated by some later step.
TEST(ExperimentHeader, LoadedParametersHoldTheirValues) {
  const fs::path dir = TestScratchDir();
  {
    std::ofstream(dir / "v.exp") << "[general]\nversion = 1.1\n[sweep]\ntransient = T,2,1,a,b\n"
                                 << "sweep0 = X,2,1,p\n[params]\np = 1 G step 1G;p;PPL variable\n"
                                 << "[streams]\nnames = Re, Im\n";
  }
  auto e = SExperiment::LoadExperiment((dir / "v.exp").string(), "d01", {}, true);
  auto* p = dynamic_cast<SParameter*>(e->expAxes.GetAxis(0x800, false)->Variables()[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetValueAt(1), 2.0);
  EXPECT_EQ(p->GetDefinitionText(), "1 G step 1G");  // kept as the file has it
  SSaveFormat format;
  format.PrintHeader = true;
  format.PrintX = false;
  std::ostringstream out;
  e->ExportText(out, format);
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), " Re/1 G Im/1 G   Re/2 G Im/2 G");
}

// A comma inside a name shifted every later name of the list on reloading.
TEST(ExperimentHeader, NamesHoldingTheListSeparatorReadBack) {
  const fs::path dir = TestScratchDir();
  using V = std::vector<std::string>;
  struct Case {
    V names;
    const char* line;  // the names line as written
  };
  const std::vector<Case> cases = {
      {{"Re", "Im"}, "names = Re, Im"},
      {{"Re, ch1", "Im"}, "names = Re\\, ch1, Im"},
      {{"a,", ",b", "x,,y"}, "names = a\\,, \\,b, x\\,\\,y"},
      {{"C:\\data", "Im"}, "names = C:\\data, Im"},
  };
  for (const auto& c : cases) {
    SExperiment e;
    MakeTransientExperiment(e, 4, static_cast<int>(c.names.size()));
    e.expAxes.dataSetNames = c.names;
    e.RebuildStreams();
    for (size_t i = 0; i < c.names.size(); ++i) e.streams[i]->unit = "u," + std::to_string(i);
    ASSERT_TRUE(e.SaveToFiles((dir / "c.exp").string(), SSaveFormat{}, true, "", true));
    const std::string text = ReadFileBytes(dir / "c.tpl");
    EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
    auto loaded = SExperiment::LoadExperiment((dir / "c.tpl").string(), "d01", {}, false);
    ASSERT_EQ(loaded->streams.size(), c.names.size()) << c.line;
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(loaded->streams[i]->name, c.names[i]) << c.line;
      EXPECT_EQ(loaded->streams[i]->unit, "u," + std::to_string(i)) << c.line;
    }
  }
}

// A point count an axis cannot have used to load silently as 1 point.
TEST(ExperimentHeader, PointCountOutsideTheAxisLimitRefusesTheFile) {
  const fs::path dir = TestScratchDir();
  struct Case {
    const char* transient;
    const char* sweep;
    const char* refused;  // axis named in the message; empty: loads
  };
  const std::vector<Case> cases = {
      {"4", "3", ""},
      {"4", "0", ""},
      {"-5", "3", "transient"},
      {"4", "-1", "sweep0"},
      {"4", "16777217", "sweep0"},
      {"4294967297", "3", "transient"},
      {"4", "three", "sweep0"},
  };
  for (const auto& c : cases) {
    {
      std::ofstream(dir / "n.exp")
          << "[general]\nversion = 1.1\nname = counted\n[sweep]\ntransient = T," << c.transient
          << ",1,a\nsweep0 = X," << c.sweep << ",1,p\n[params]\np = 1 G step 1 G;p;PPL variable\n";
    }
    CaptureLog log;
    auto e = SExperiment::LoadExperiment((dir / "n.exp").string(), "d01", {}, true);
    const std::string what = std::string(c.transient) + "/" + c.sweep;
    if (!*c.refused) {
      EXPECT_EQ(e->name, "counted") << what;
      EXPECT_EQ(e->expAxes.GetAxis(0x800, false)->GetPointCount(), std::stoi(c.sweep)) << what;
      continue;
    }
    EXPECT_EQ(e->name, "Experiment") << what;  // a new experiment, not a changed one
    ASSERT_EQ(log.messages.size(), 1u) << what;
    EXPECT_NE(log.messages[0].second.find("Experiment load error. Axis " + std::string(c.refused)),
              std::string::npos)
        << log.messages[0].second;
  }
}

// A small header declaring a set of 2^24 points used to take that memory
// (zero-filled) on loading, data file or not.
TEST(ExperimentHeader, HeaderAloneAllocatesNoDataSet) {
  const fs::path dir = TestScratchDir();
  {
    std::ofstream(dir / "big.exp")
        << "[general]\nversion = 1.1\n[sweep]\ntransient = T,4096,1,a,b"
        << "\nsweep0 = X,4096,1,p\n[params]\np = 1 G step 1 G;p;PPL variable\n";
  }
  for (bool loadData : {false, true}) {
    auto e = SExperiment::LoadExperiment((dir / "big.exp").string(), "d01", {}, loadData);
    ASSERT_EQ(e->streams.size(), 2u);
    EXPECT_EQ(e->streams[1]->total, 1u << 24);
    for (const SDataStream* s : e->streams) EXPECT_FALSE(s->IsAllocated()) << loadData;
  }

  // With a data file whose length checks out, the sets are filled from it.
  SExperiment small;
  MakeTransientExperiment(small, 4, 2);
  FillData(small);
  ASSERT_TRUE(small.SaveToFiles((dir / "small.exp").string(), SSaveFormat{}, false, "", false));
  auto e = SExperiment::LoadExperiment((dir / "small.exp").string(), "d01", {}, true);
  ASSERT_EQ(e->streams.size(), 2u);
  ASSERT_TRUE(e->streams[1]->HasData());
  std::ostringstream point;
  e->streams[1]->WritePoint(point, 3, false);
  EXPECT_EQ(point.str(), "2.5");
  // Without it, the text export of the header alone is a table of points
  // nobody measured, never of zeros.
  fs::remove(dir / "small.d01");
  e = SExperiment::LoadExperiment((dir / "small.exp").string(), "d01", {}, true);
  ASSERT_FALSE(e->streams[0]->HasData());
  SSaveFormat format;
  format.PrintX = false;
  std::ostringstream table;
  e->ExportText(table, format);
  EXPECT_EQ(table.str(), "nan nan\nnan nan\nnan nan\nnan nan\n");
  std::ostringstream tdms;
  EXPECT_TRUE(e->WriteFilePart(SExperiment::fpTdms, tdms, format, false, ""));
  EXPECT_FALSE(tdms.str().empty());
}

TEST(ExperimentDataFile, NormalizedSaveDividesByTheScansAndWritesScansOne) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 4, 2);
  FillData(e);  // point 2 of Im holds 2.0
  e.streams[1]->SetScans(10);
  for (bool normalized : {true, false}) {
    const std::string path = (dir / (normalized ? "n.exp" : "s.exp")).string();
    ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, normalized, "", false));
    const std::string header = ReadFileBytes(path);
    EXPECT_NE(header.find(normalized ? "\nscans = 1, 1\n" : "\nscans = 1, 10\n"), std::string::npos)
        << header;
    const std::string d01 = ReadFileBytes(ChangeExtension(path, "d01"));
    ASSERT_EQ(d01.size(), 8u + 2 * 24 + 8 * 8);
    double v = 0;
    std::memcpy(&v, d01.data() + 8 + 2 * 24 + (4 + 2) * 8, 8);
    EXPECT_DOUBLE_EQ(v, normalized ? 0.2 : 2.0);
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    EXPECT_EQ(loaded->streams[1]->GetScans(), normalized ? 1u : 10u);
  }
}

// The header names the points that hold fewer scans than the run, in ranges;
// a normalized copy holds their means, a sum copy their sums; a loaded file
// keeps the counts, shows the same values and writes them again.
TEST(ExperimentDataFile, PointsLackingScansRoundTripThroughTheHeader) {
  const fs::path dir = TestScratchDir();
  const double gone = std::numeric_limits<double>::quiet_NaN();
  SExperiment e;
  MakeTransientExperiment(e, 6, 2);
  e.PrepareStreams(2, 0, true);
  // Re: point 1 missed in scan 1, points 3-4 in every scan; Im: point 5 in
  // scans 1 and 2.
  const std::vector<std::vector<double>> re = {
      {1, gone, 1, gone, gone, 1}, {2, 2, 2, gone, gone, 2}, {3, 4, 3, gone, gone, 3}};
  const std::vector<std::vector<double>> im = {
      {1, 1, 1, 1, 1, gone}, {1, 1, 1, 1, 1, gone}, {1, 1, 1, 1, 1, 9}};
  for (size_t scan = 0; scan < 3; ++scan) {
    e.streams[0]->SetDoubleData(0, 1.0, 0, re[scan].data(), 6);
    e.streams[1]->SetDoubleData(0, 1.0, 0, im[scan].data(), 6);
    for (SDataStream* s : e.streams) s->CompleteScan(true);
  }
  e.SetDataState(1);
  const std::string line = "\npointscans = 1:2/3 3-4:0/3, 5:1/3\n";
  const std::vector<double> means = {2, 3, 2, gone, gone, 2, 1, 1, 1, 1, 1, 9};
  const std::vector<double> sums = {6, 6, 6, gone, gone, 6, 3, 3, 3, 3, 3, 9};
  const auto same = [](const std::vector<double>& got, const std::vector<double>& want) {
    for (size_t k = 0; k < want.size(); ++k)
      if (k >= got.size() || (std::isnan(want[k]) ? !std::isnan(got[k]) : got[k] != want[k]))
        return false;
    return true;
  };
  const auto valuesOf = [](const std::string& d01) {
    std::vector<double> v(12);
    std::memcpy(v.data(), d01.data() + 8 + 2 * 24, 12 * 8);
    return v;
  };
  const auto shown = [](const SExperiment& x) {
    std::vector<double> all;
    for (const SDataStream* s : x.streams) {
      std::vector<double> trace;
      s->ExtractTrace(16, 0, std::array<int32_t, 4>{}.data(), trace, true);
      all.insert(all.end(), trace.begin(), trace.end());
    }
    return all;
  };
  ASSERT_TRUE(same(shown(e), means));
  for (bool normalized : {true, false}) {
    SCOPED_TRACE(normalized ? "normalized" : "sums");
    const std::string path = (dir / (normalized ? "n.exp" : "s.exp")).string();
    ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, normalized, "", false));
    const std::string header = ReadFileBytes(path);
    EXPECT_NE(header.find(line), std::string::npos) << header;
    EXPECT_TRUE(
        same(valuesOf(ReadFileBytes(ChangeExtension(path, "d01"))), normalized ? means : sums));
    std::ostringstream tdms;
    ASSERT_TRUE(e.WriteFilePart(SExperiment::fpTdms, tdms, SSaveFormat{}, normalized, ""));
    EXPECT_NE(tdms.str().find("1:2/3 3-4:0/3"), std::string::npos);

    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    ASSERT_TRUE(loaded);
    for (size_t i = 0; i < 2; ++i) {
      uint32_t of = 0, loadedOf = 0;
      EXPECT_EQ(loaded->streams[i]->GetShortScans(loadedOf), e.streams[i]->GetShortScans(of));
      EXPECT_EQ(loadedOf, 3u);
    }
    EXPECT_TRUE(same(shown(*loaded), means)) << ::testing::PrintToString(shown(*loaded));
    const std::string again = (dir / (normalized ? "n2.exp" : "s2.exp")).string();
    ASSERT_TRUE(loaded->SaveToFiles(again, SSaveFormat{}, normalized, "", false));
    EXPECT_NE(ReadFileBytes(again).find(line), std::string::npos);
    EXPECT_TRUE(
        same(valuesOf(ReadFileBytes(ChangeExtension(again, "d01"))), normalized ? means : sums));
  }

  // A run where every point holds every scan writes no such key.
  FillData(e);
  ASSERT_TRUE(e.SaveToFiles((dir / "w.exp").string(), SSaveFormat{}, true, "", false));
  EXPECT_EQ(ReadFileBytes((dir / "w.exp").string()).find("pointscans"), std::string::npos);
}

// A pointscans key that does not read, or counts of more or fewer scans than
// a sum copy holds, is named at the level the lab sees and taken as every
// point holding every scan; a set that holds no scan says 0 in any copy.
TEST(ExperimentDataFile, PointScansThatDoNotFitTheScansAreNamedAndLeftOut) {
  const fs::path dir = TestScratchDir();
  const double gone = std::numeric_limits<double>::quiet_NaN();
  SExperiment e;
  MakeTransientExperiment(e, 3, 2);
  e.PrepareStreams(2, 0, true);
  const std::vector<std::vector<double>> scans = {{1, gone, 1}, {1, 1, 1}, {1, 1, 1}};
  for (const auto& values : scans) {
    for (SDataStream* s : e.streams) s->SetDoubleData(0, 1.0, 0, values.data(), 3);
    for (SDataStream* s : e.streams) s->CompleteScan(true);
  }
  e.SetDataState(1);
  const std::string path = (dir / "s.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, false, "", false));
  const std::string header = ReadFileBytes(path);
  const std::string line = "\npointscans = 1:2/3, 1:2/3\n";
  ASSERT_NE(header.find(line), std::string::npos) << header;
  struct Case {
    const char* what;
    const char* written;
    bool named;
  };
  const Case cases[] = {{"as written", "1:2/3, 1:2/3", false},
                        {"of another scan count", "1:2/9, 1:2/3", true},
                        {"not a count", "1:two/3, 1:2/3", true},
                        {"an empty entry", ", 1:2/3", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string edited = header;
    edited.replace(edited.find(line), line.size(),
                   std::string("\npointscans = ") + c.written + "\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
    CaptureLog log;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
    ASSERT_TRUE(loaded);
    const auto notices = log.Texts(mlNotice);
    const bool named = std::any_of(notices.begin(), notices.end(), [](const std::string& t) {
      return t.find("The scans of the points of 'Re' (pointscans = ") == 0 &&
             t.find("do not read as scans of its 3 scans") != std::string::npos;
    });
    EXPECT_EQ(named, c.named) << ::testing::PrintToString(log.Texts());
    uint32_t of = 0;
    EXPECT_EQ(loaded->streams[0]->GetShortScans(of).empty(), c.named || c.written[0] == ',');
    EXPECT_EQ(loaded->streams[0]->GetScans(), 3u);
  }

  // No scan stored: a normalized copy says 0 scans too, and so it loads.
  SExperiment none;
  MakeTransientExperiment(none, 3, 2);
  none.PrepareStreams(2, 0, true);
  for (SDataStream* s : none.streams) s->MarkAllMissing();
  for (bool normalized : {true, false}) {
    const std::string nonePath = (dir / (normalized ? "n0.exp" : "s0.exp")).string();
    ASSERT_TRUE(none.SaveToFiles(nonePath, SSaveFormat{}, normalized, "", false));
    EXPECT_NE(ReadFileBytes(nonePath).find("\nscans = 0, 0\n"), std::string::npos);
    auto loaded = SExperiment::LoadExperiment(nonePath, "d01", {}, true);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->streams[0]->GetScans(), 0u);
  }
}

TEST(ExperimentHeader, PointScansTextReadsBackOrIsRefused) {
  std::vector<SShortScans> runs;
  uint32_t of = 0;
  ASSERT_TRUE(ParseShortScans(" 0-148:2/3  150:0/3 ", runs, of));
  EXPECT_EQ(runs, (std::vector<SShortScans>{{0, 148, 1}, {150, 150, 3}}));
  EXPECT_EQ(of, 3u);
  EXPECT_EQ(FormatShortScans(runs, of), "0-148:2/3 150:0/3");
  ASSERT_TRUE(ParseShortScans("", runs, of));
  EXPECT_TRUE(runs.empty());
  for (const char* bad : {"1", "1:2", "1:2/", "1:3/3", "1:1/0", "1-:1/3", "-1:1/3", "a:1/3",
                          "1:1/3 2:1/4", "1:1/3x", "1:1/99999999999", "1,5:1/3"}) {
    runs = {{7, 7, 1}};
    EXPECT_FALSE(ParseShortScans(bad, runs, of)) << bad;
    EXPECT_EQ(runs.size(), 1u) << bad;
  }
}

// An axis without variables is written "sweep0 = X,3,2" (three items); the
// reader skipped such a line, so its data file never loaded again.
TEST(ExperimentHeader, AnAxisWithoutVariablesRoundTripsWithItsData) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 4, 2);
  SAxis* x = e.expAxes.GetAxis(0x800, true);
  x->SetPointCount(3);
  x->SetRepeats(2);
  x->SetOptionBits(1);
  e.RebuildStreams();
  FillData(e);
  const std::string path = (dir / "bare.exp").string();
  std::string error;
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, false, "", false, &error)) << error;
  EXPECT_NE(ReadFileBytes(path).find("\nsweep0 = Xr,3,2\n"), std::string::npos)
      << ReadFileBytes(path);

  CaptureLog log;
  auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true);
  EXPECT_TRUE(log.messages.empty()) << log.messages[0].second;
  SAxis* lx = loaded->expAxes.GetAxis(0x800, false);
  ASSERT_NE(lx, nullptr);
  EXPECT_EQ(lx->GetPointCount(), 3);
  EXPECT_EQ(lx->GetRepeats(), 2);
  EXPECT_EQ(lx->GetFlags(), 1);
  EXPECT_EQ(lx->VariableCount(), 0u);
  ASSERT_EQ(loaded->streams.size(), e.streams.size());
  for (size_t k = 0; k < e.streams.size(); ++k) {
    const SDataStream* s = loaded->streams[k];
    ASSERT_TRUE(s->IsDataValid()) << k;
    ASSERT_EQ(s->total, e.streams[k]->total);
    EXPECT_EQ(s->total, 12u);
    const double* want = e.streams[k]->DoubleBuffer(SDataStream::kSumBuffer);
    const double* got = s->DoubleBuffer(SDataStream::kSumBuffer);
    ASSERT_NE(got, nullptr);
    for (uint32_t i = 0; i < s->total; ++i) EXPECT_EQ(got[i], want[i]) << k << "/" << i;
  }
}

// A pair saved by an earlier version (no size or checksum keys) with an X
// axis and the parameter axis written without variables: the fixture is the
// fuzz corpus entry of the experiment file reader.
TEST(ExperimentHeader, AnEarlierPairWithAnAxisWithoutVariablesLoads) {
  const fs::path dir = TestScratchDir();
  const std::string fixture = ReadFileBytes(fs::path(MORVASK_TEST_DATA_DIR).parent_path() / "fuzz" /
                                            "experiment_files" / "axis_without_variables");
  const std::string separator = "\n@@d01@@\n";
  const size_t at = fixture.find(separator);
  ASSERT_NE(at, std::string::npos);
  const std::string header = fixture.substr(0, at);
  ASSERT_NE(header.find("\nsweep0 = X,3,2\nsweep1 = P,1,1\n"), std::string::npos);
  ASSERT_EQ(header.find("datasize"), std::string::npos);
  WriteFileBytes(dir / "old.exp", header);
  WriteFileBytes(dir / "old.d01", fixture.substr(at + separator.size()));

  CaptureLog log;
  auto e = SExperiment::LoadExperiment((dir / "old.exp").string(), "d01", {}, true);
  EXPECT_TRUE(log.messages.empty()) << log.messages[0].second;
  EXPECT_EQ(e->name, "Bare sweep");
  SAxis* x = e->expAxes.GetAxis(0x800, false);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->GetPointCount(), 3);
  EXPECT_EQ(x->GetRepeats(), 2);
  ASSERT_EQ(e->streams.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const SDataStream* s = e->streams[k];
    ASSERT_TRUE(s->IsDataValid()) << k;
    ASSERT_EQ(s->total, 12u);
    const double* v = s->DoubleBuffer(SDataStream::kSumBuffer);
    ASSERT_NE(v, nullptr);
    for (uint32_t i = 0; i < s->total; ++i)
      EXPECT_EQ(v[i], i * 0.5 + static_cast<double>(k)) << k << "/" << i;
  }
}

// Three-item lines build their axes; those that would end the axis list (the
// parameter axis, a transient line of another letter) are skipped as earlier
// versions skipped them, so the axes after them still load.
TEST(ExperimentHeader, ThreeItemAxisLinesEndNoList) {
  const fs::path dir = TestScratchDir();
  struct Case {
    const char* sweep;
    uint32_t kind;  // the axis expected
    int points;     // 0: not there
  };
  const std::vector<Case> cases = {
      {"transient = T,4,1,a\nsweep0 = X,3,2\n", 0x800, 3},
      {"sweep0 = Y,5,1\n", 0x1000, 5},
      {"transient = T,4,1,a\nsweep0 = P,1,1\nsweep1 = X,3,1\n", 0x800, 3},
      {"transient = X,2,1\nsweep0 = Y,5,1\n", 0x1000, 5},
      {"transient = X,2,1\nsweep0 = Y,5,1\n", 0x800, 0},
      {"transient = T,4,1,a\nsweep0 = P,1,1,p\nsweep1 = X,3,1\n", 0x800, 0},
      {"transient = T,4,1,a\nsweep0 = X,3\nsweep1 = Y,2,1\n", 0x800, 0},
  };
  for (const auto& c : cases) {
    {
      std::ofstream(dir / "t.exp", std::ios::trunc)
          << "[general]\nversion = 1.1\nname = lines\n[sweep]\n"
          << c.sweep << "[params]\np = 1;p;x\n";
    }
    auto e = SExperiment::LoadExperiment((dir / "t.exp").string(), "d01", {}, true);
    EXPECT_EQ(e->name, "lines") << c.sweep;
    const SAxis* a = e->expAxes.GetAxis(c.kind, false);
    if (!c.points) {
      EXPECT_EQ(a, nullptr) << c.sweep;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.sweep;
    EXPECT_EQ(a->GetPointCount(), c.points) << c.sweep;
  }
}

// A saved header whose data file is missing, cannot be opened or is a
// folder is refused whole with its reason where a failure is asked for (the
// server's load), and kept alone with the reason where the data may be
// missing (a client's buffer); a header that records no data file is whole
// alone.
TEST(ExperimentDataFile, AHeaderWhoseDataFileCannotBeReadIsNotTakenAsWhole) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 16, 2);
  FillData(e);
  e.name = "saved run";
  const std::string path = (dir / "m.exp").string();
  const std::string data = (dir / "m.d01").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  const std::string good = ReadFileBytes(data);
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"missing", [&] { fs::remove(data); }, "Data file '" + data + "' does not exist."},
      {"a folder", [&] { fs::create_directory(data); }, "Data file '" + data + "' is a folder"},
      {"a link to itself", [&] { fs::create_symlink(data, data); },
       "Data file '" + data + "' cannot be opened: Too many levels of symbolic links."},
  };
  // Root opens any file: the refusal of another user's file shows only without it.
  if (::geteuid() != 0)
    cases.push_back({"unreadable",
                     [&] {
                       WriteFileBytes(data, good);
                       fs::permissions(data, fs::perms::none);
                     },
                     "Data file '" + data + "' cannot be opened: Permission denied."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    std::string failure;
    {
      CaptureLog log;
      auto refused =
          SExperiment::LoadExperiment(path, "d01", {}, true, UINT64_MAX, nullptr, &failure);
      EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
      EXPECT_NE(refused->name, "saved run");
      EXPECT_TRUE(log.messages.empty());
    }
    {
      CaptureLog log;
      std::string missing;
      auto alone = SExperiment::LoadExperiment(path, "d01", {}, true, UINT64_MAX, nullptr, nullptr,
                                               &missing);
      // The same reason, without the advice on how to load the header alone.
      EXPECT_NE(missing.find(c.reason), std::string::npos) << missing;
      EXPECT_EQ(missing.find("To load its header alone"), std::string::npos) << missing;
      EXPECT_EQ(alone->name, "saved run");
      EXPECT_FALSE(alone->streams[0]->IsDataValid());
      EXPECT_TRUE(log.messages.empty());
    }
    {
      CaptureLog log;
      auto logged = SExperiment::LoadExperiment(path, "d01", {}, true);
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_EQ(log.messages[0].second, failure);
    }
    std::error_code ec;
    fs::permissions(data, fs::perms::owner_all, ec);
    fs::remove_all(data);
  }
  // Whole again, it loads with its values.
  WriteFileBytes(data, good);
  std::string failure;
  auto whole = SExperiment::LoadExperiment(path, "d01", {}, true, UINT64_MAX, nullptr, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(whole->streams[0]->IsDataValid());
  // A header that records no data file (a template, a header saved alone)
  // loads alone without a word.
  SSaveFormat alone;
  alone.DataFormat = SSaveFormat::kNoDataFile;
  {
    std::ostringstream text;
    ASSERT_TRUE(e.WriteFilePart(SExperiment::fpHeader, text, alone, true, ""));
    EXPECT_EQ(text.str().find("datasize"), std::string::npos);
    WriteFileBytes(dir / "h.exp", text.str());
  }
  CaptureLog log;
  auto header = SExperiment::LoadExperiment((dir / "h.exp").string(), "d01", {}, true, UINT64_MAX,
                                            nullptr, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(header->name, "saved run");
  EXPECT_TRUE(log.messages.empty());
}

// A saved header (one that records its data file) cut inside its last
// section is refused; the program ends every line it writes.
TEST(ExperimentHeader, ASavedHeaderCutInItsLastSectionIsRefused) {
  const fs::path dir = TestScratchDir();
  SExperiment e;
  MakeTransientExperiment(e, 8, 1);
  FillData(e);
  e.expInfo.fields.emplace_back("operator", kInfoText);
  e.expInfo.fields.back().text = "someone who writes a long name";
  const std::string path = (dir / "c.exp").string();
  ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", false));
  const std::string whole = ReadFileBytes(path);
  ASSERT_NE(whole.find("[exp_info]\n"), std::string::npos);
  for (size_t cut : {1u, 5u}) {
    SCOPED_TRACE(cut);
    WriteFileBytes(path, whole.substr(0, whole.size() - cut));
    std::string failure;
    SExperiment::LoadExperiment(path, "d01", {}, true, UINT64_MAX, nullptr, &failure);
    EXPECT_NE(failure.find("ends inside a line of its last section"), std::string::npos) << failure;
  }
  WriteFileBytes(path, whole);
  std::string failure;
  SExperiment::LoadExperiment(path, "d01", {}, true, UINT64_MAX, nullptr, &failure);
  EXPECT_EQ(failure, "");
}

// A copy of a run ended early records the scans it stored of those planned
// in a key earlier readers skip, reads it back and writes it again; a whole
// run, a run never started and a template record none.
TEST(ExperimentHeader, ACopyOfARunEndedEarlySaysHowManyScansItStored) {
  const fs::path dir = TestScratchDir();
  struct Case {
    int32_t done;
    bool isTemplate;
    std::string line;  // empty: none
  } cases[] = {
      {70, false, "\nstoredscans = 70/300\n"}, {300, false, ""}, {0, false, ""}, {70, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + (c.isTemplate ? " template" : ""));
    SExperiment e;
    MakeTransientExperiment(e, 8, 1);
    FillData(e);
    SAxis* scans = e.expAxes.GetAxis(kAxisP, true);
    ASSERT_EQ(scans, e.expAxes.GetAt(e.expAxes.Count() - 1));
    // A scan axis line of three items is skipped by readers: it names a parameter.
    scans->CreateVariable("rep", SObject::otParameter)->SetDefinitionText("1 ms");
    scans->SetRepeats(300);
    scans->SetRepeatsDone(c.done);
    const std::string path = (dir / "s.exp").string();
    ASSERT_TRUE(e.SaveToFiles(path, SSaveFormat{}, true, "", c.isTemplate));
    const std::string text = ReadFileBytes(c.isTemplate ? dir / "s.tpl" : dir / "s.exp");
    if (c.line.empty()) {
      EXPECT_EQ(text.find("storedscans"), std::string::npos) << text;
      continue;
    }
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    std::string failure;
    auto loaded = SExperiment::LoadExperiment(path, "d01", {}, true, UINT64_MAX, nullptr, &failure);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(loaded->expAxes.GetAt(loaded->expAxes.Count() - 1)->GetRepeatsDone(), c.done);
    ASSERT_TRUE(loaded->SaveToFiles((dir / "again.exp").string(), SSaveFormat{}, true, "", false));
    EXPECT_NE(ReadFileBytes(dir / "again.exp").find(c.line), std::string::npos);
  }
}
