/*
 * Checks how SProgramOptions reads a settings file, corrects the values and writes them back. A
 * typical test puts text in a scratch file, loads it, changes some members, saves, and then looks
 * at the file through SIniFileEx or loads it into a second SProgramOptions. LoadOptions has to
 * come before SaveOptions, which takes no path and writes to the one that was loaded. The later
 * tests walk the tables of rows instead of naming settings, so they follow the tables as these
 * grow.
 */
#include "forms/program_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/ini_file.h"
#include "test_support.h"

namespace {

// With nullptr nothing is written, which lets a test begin without a settings file; an empty text
// does create an empty file. The file name is fixed, so load one text before asking for the next.
std::string SettingsFile(const char* text) {
  const auto path = (TestScratchDir() / "settings.ini").string();
  if (text) WriteFileBytes(path, text);
  return path;
}

std::vector<std::string> SectionsOf(const std::string& path) {
  SIniFileEx ini(path);
  std::vector<std::string> sections;
  ini.ReadSections(sections);
  return sections;
}

TEST(ProgramOptions, MissingFileGivesDefaultsAndSavesSectionsInOrder) {
  const auto path = SettingsFile(nullptr);
  SProgramOptions o;
  o.SetProgramPath("/opt/morvask/morvask4epr");
  o.LoadOptions(path);
  EXPECT_EQ(o.Network.Host, "127.0.0.1");
  EXPECT_EQ(o.Network.Port, 3128);
  EXPECT_EQ(o.Network.TCPIPTimeOut, 2000);
  EXPECT_EQ(o.Server, kRoleNoNetwork);
  EXPECT_EQ(o.ClientLogFile, "/opt/morvask/morvask4eprClient.log");
  EXPECT_EQ(o.ServerLogFile, "/opt/morvask/morvask4eprServer.log");
  EXPECT_EQ(o.OnStartSecondaryViewPort, 30);
  EXPECT_EQ(o.Filter, std::vector<std::string>{""});
  EXPECT_TRUE(o.RecentFiles.empty());
  ASSERT_EQ(o.Runner.SubjectInfo.options.size(), 1u);
  EXPECT_EQ(o.Runner.SubjectInfo.options[0].name, "sample_info");
  EXPECT_EQ(o.Runner.SubjectInfo.options[0].type, kInfoMemo);
  EXPECT_TRUE(o.Runner.ExperimentInfo.options.empty());
  EXPECT_EQ(o.View.Traces[1].Color, 0x80);
  EXPECT_EQ(o.View.Traces[4].LineWidth, 1);
  EXPECT_EQ(o.Scope.Plot.ScalePermission, 10);
  EXPECT_EQ(o.Runner.Separator, ' ');

  ASSERT_TRUE(o.SaveOptions());
  const std::vector<std::string> expected = {
      "dir",     "extensions", "ViewPort",         "ExpView",        "ScopeColor",
      "Scope",   "Demon",      "Action",           "Print",          "Network",
      "logging", "lastsetup",  "subject_info_opt", "exper_info_opt", "sample_info"};
  auto sections = SectionsOf(path);
  // An empty definition list leaves its section without keys, which the file may not show.
  std::erase(sections, std::string("exper_info_opt"));
  // The section is taken out of both lists, so the comparison holds whether or not the file shows
  // it, and the order of the rest is still checked.
  auto want = expected;
  std::erase(want, std::string("exper_info_opt"));
  EXPECT_EQ(sections, want);

  SIniFileEx ini(path);
  EXPECT_EQ(ini.ReadString("Network", "Host", ""), "127.0.0.1");
  EXPECT_EQ(ini.ReadString("Network", "Port", ""), "3128");
  EXPECT_EQ(ini.ReadString("Network", "Server", ""), "0");
  EXPECT_EQ(ini.ReadString("Network", "TCPIPTimeOut", ""), "2000");
  // A definition is written as its type number, a comma and its parameters. The memo type is 256
  // and has no parameters here, which leaves the comma at the end.
  EXPECT_EQ(ini.ReadString("subject_info_opt", "sample_info", ""), "256,");
  std::vector<std::string> dirKeys;
  ini.ReadSection("dir", dirKeys);
  EXPECT_EQ(dirKeys,
            (std::vector<std::string>{"tpldir", "cfgdir", "datdir", "LastDirectory", "asavedir",
                                      "bckup_fext", "tmp_fext", "RemoveAutoSaveFiles"}));
}

TEST(ProgramOptions, OutOfRangeValuesAreCorrected) {
  struct Case {
    const char* text;
    int8_t priority;
    int8_t server;
    int32_t startup;
  };
  // The server role is cut to eight bits: 258 is 256 + 2 and gives role 2, while 3 and -1 give 0.
  // Priority falls back to 2 for 7, -1, 255 and x. StartupMode 1.5 is no whole number, so it gives
  // 0 and not 1.
  const std::vector<Case> cases = {
      {"[logging]\nPriority=7\n[Network]\nServer=3\n[Action]\nStartupMode=5\n", 2, 0, 0},
      {"[logging]\nPriority=-1\n[Network]\nServer=258\n", 2, 2, 0},
      {"[logging]\nPriority=255\n[Network]\nServer=-1\n", 2, 0, 0},
      {"[logging]\nPriority=1\n[Network]\nServer=1\n[Action]\nStartupMode=2\n", 1, 1, 2},
      {"[logging]\nPriority=x\n[Network]\nServer=\n[Action]\nStartupMode=1.5\n", 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SProgramOptions o;
    o.LoadOptions(SettingsFile(c.text));
    EXPECT_EQ(o.Priority, c.priority);
    EXPECT_EQ(o.Server, c.server);
    EXPECT_EQ(o.StartupMode, c.startup);
  }

  SProgramOptions o;
  o.LoadOptions(
      SettingsFile("[ViewPort]\nPointSize=9\nLineWidth=-4\n[Action]\nOnStartMainViewPort=1\n"
                   "OnStartSecondaryViewPort=255\n"));
  // The traces hold the size that goes with the corrected index, not the index itself: index 2 is
  // point size 6 and index 0 is line width 1.
  EXPECT_EQ(o.View.PointSizeIndex, 2);
  EXPECT_EQ(o.View.Traces[0].PointSize, 6);
  EXPECT_EQ(o.View.Traces[3].PointSize, 6);
  EXPECT_EQ(o.View.LineWidthIndex, 0);
  EXPECT_EQ(o.View.Traces[0].LineWidth, 1);
  EXPECT_EQ(o.OnStartMainViewPort, 0);
  EXPECT_EQ(o.OnStartSecondaryViewPort, 30);
}

TEST(ProgramOptions, CompressionSplitsAndJoins) {
  // One number in the file carries two settings, the flags in the low byte and the length above
  // it: 51208 is 200 * 256 + 8 and 773 is 3 * 256 + 5.
  const auto path = SettingsFile("[Network]\nCompressionScope=51208\nCompressionVB=773\n");
  SProgramOptions o;
  o.LoadOptions(path);
  EXPECT_EQ(o.CompressionLength[kCompressScope], 200);
  EXPECT_EQ(o.CompressionFlags[kCompressScope], kCompress32Bit);
  EXPECT_EQ(o.CompressionLength[kCompressVB], 3);
  EXPECT_EQ(o.CompressionFlags[kCompressVB], 5);
  ASSERT_TRUE(o.SaveOptions());
  SIniFileEx ini(path);
  EXPECT_EQ(ini.ReadString("Network", "CompressionScope", ""), "51208");
  EXPECT_EQ(ini.ReadString("Network", "CompressionVB", ""), "773");
  EXPECT_EQ(ini.ReadString("Network", "CompressionSB", ""), "0");
}

TEST(ProgramOptions, RecentFiles) {
  SProgramOptions o;
  o.RecentFiles = {"a", "b", "", "b", "c", "d"};
  // Adding a name moves it to the front, takes out its other copies and drops empty entries, so
  // six entries become four. Four is also the limit: adding e next pushes d off the end.
  o.AddRecentFile("b");
  EXPECT_EQ(o.RecentFiles, (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(o.CfgFile, "b");
  o.AddRecentFile("e");
  EXPECT_EQ(o.RecentFiles, (std::vector<std::string>{"e", "b", "a", "c"}));
  o.AddRecentFile("B");  // names are compared exactly
  EXPECT_EQ(o.RecentFiles, (std::vector<std::string>{"B", "e", "b", "a"}));

  // A gap in the numbered keys ends the list.
  const auto path = SettingsFile(
      "[Action]\nCFGFileHistory=*****\nCFGFileHistory_0=x.cfg\nCFGFileHistory_1=y.cfg\n"
      "CFGFileHistory_3=z.cfg\n");
  SProgramOptions loaded;
  loaded.LoadOptions(path);
  EXPECT_EQ(loaded.RecentFiles, (std::vector<std::string>{"x.cfg", "y.cfg"}));
}

TEST(ProgramOptions, SaveAndLoadGiveBackTheValues) {
  const auto path = SettingsFile(nullptr);
  SProgramOptions o;
  o.LoadOptions(path);
  o.LastDirectory = "/data/runs";
  o.View.ProgressMarker = false;
  o.View.MarkerColor = 0x123456;
  o.Scope.Plot.AutoScaleMargin = 0.25;
  o.PrintBorderX = 0.125f;
  o.Network.Host = "10.0.0.7";
  o.Server = kRoleClient;
  o.Runner.ArmDelay = 0.5;
  o.Filter = {"Morvask", "SServer"};
  o.CfgDir = std::string(1500, 'd');  // written as a long value
  o.AddRecentFile("one.cfg");
  o.Runner.ExperimentInfo.options.push_back(
      SInfoFieldOption::FromNameAndType("new_field", kInfoText));
  ASSERT_TRUE(o.SaveOptions());

  SProgramOptions back;
  back.LoadOptions(path);
  EXPECT_EQ(back.LastDirectory, "/data/runs");
  EXPECT_FALSE(back.View.ProgressMarker);
  EXPECT_EQ(back.View.MarkerColor, 0x123456);
  EXPECT_DOUBLE_EQ(back.Scope.Plot.AutoScaleMargin, 0.25);
  EXPECT_FLOAT_EQ(back.PrintBorderX, 0.125f);
  EXPECT_EQ(back.Network.Host, "10.0.0.7");
  EXPECT_EQ(back.Server, kRoleClient);
  EXPECT_DOUBLE_EQ(back.Runner.ArmDelay, 0.5);
  EXPECT_EQ(back.Filter, o.Filter);
  EXPECT_EQ(back.CfgDir, o.CfgDir);
  EXPECT_EQ(back.RecentFiles, std::vector<std::string>{"one.cfg"});
  EXPECT_EQ(back.CfgFile, "one.cfg");
  ASSERT_EQ(back.Runner.ExperimentInfo.options.size(), 1u);
  EXPECT_EQ(back.Runner.ExperimentInfo.options[0].name, "new_field");
  // This colour was not changed above. 0x80000005 has its top bit set and is negative as int32_t,
  // so the check also covers a negative number going through the text file.
  EXPECT_EQ(back.View.Plot.HintColor, static_cast<int32_t>(0x80000005u));
}

TEST(ProgramOptions, OtherSectionsSurviveAndStaleDefinitionsGo) {
  const auto path = SettingsFile(
      "[ScopeWindow]\nDevicePanel=2\nDevicePanel_0=abc\n"
      "[exper_info_opt]\nold_field=16,1\nbroken=x\n[Network]\nPort=4000\n");
  SProgramOptions o;
  o.LoadOptions(path);
  EXPECT_EQ(o.Network.Port, 4000);
  ASSERT_EQ(o.Runner.ExperimentInfo.options.size(), 2u);  // a damaged definition is kept by name
  // The first option is old_field, as the definitions keep the order of the file. Its key has to
  // leave the file too, or the next load would bring the field back.
  o.Runner.ExperimentInfo.options.erase(o.Runner.ExperimentInfo.options.begin());
  ASSERT_TRUE(o.SaveOptions());
  SIniFileEx ini(path);
  EXPECT_EQ(ini.ReadString("ScopeWindow", "DevicePanel_0", ""), "abc");
  EXPECT_FALSE(ini.ValueExists("exper_info_opt", "old_field"));
  EXPECT_TRUE(ini.ValueExists("exper_info_opt", "broken"));
  // A section that was already in the file keeps its place, so ScopeWindow stays ahead of the
  // sections that the save adds.
  EXPECT_EQ(SectionsOf(path).front(), "ScopeWindow");
}

// The lab's sample values come back as they were written unless the
// program changed them: no rounding, no 0 for a text that reads as none.
TEST(ProgramOptions, SampleValuesAreWrittenBackInTheLabsWords) {
  struct Case {
    const char* written;  // the value in the settings file
    double read;          // as the program holds it
    double changedTo;     // set before the close; NaN: left alone
    const char* back;     // in the file after the close
  };
  // NaN does two jobs in the table: as read it means that the text gave no number, as changedTo
  // that the test leaves the field alone.
  const double kept = std::nan("");
  const std::vector<Case> cases = {
      {"0.25", 0.25, kept, "0.25"},
      {"999.9", 999.9, kept, "999.9"},
      {"0.123456789", 0.123456789, kept, "0.123456789"},
      {"1e-3", 0.001, kept, "1e-3"},
      {"abc", kept, kept, "abc"},  // no number: none, never 0
      {"7", 7.0, 12.5, "12.5"},
      {"abc", kept, 3.0, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written) + " -> " + c.back);
    const auto path =
        SettingsFile((std::string("[subject_info_opt]\nconcentration=128,0,1000\nrack=64,a,b,c\n"
                                  "[sample_info]\nconcentration=") +
                      c.written + "\nrack=2\n")
                         .c_str());
    SProgramOptions o;
    o.LoadOptions(path);
    ASSERT_EQ(o.Runner.SampleInfo.fields.size(), 2u);
    // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.read)) {
      EXPECT_TRUE(std::isnan(o.Runner.SampleInfo.fields[0].number));
    } else {
      EXPECT_EQ(o.Runner.SampleInfo.fields[0].number, c.read);
    }
    EXPECT_EQ(o.Runner.SampleInfo.fields[1].integer, 2);
    // Only a changed value gets new text: an untouched 1e-3 goes back as 1e-3 and not as 0.001,
    // while 7 set to 12.5 is written as 12.5.
    if (!std::isnan(c.changedTo)) o.Runner.SampleInfo.fields[0].number = c.changedTo;
    ASSERT_TRUE(o.SaveOptions());
    SIniFileEx ini(path);
    EXPECT_EQ(ini.ReadString("sample_info", "concentration", ""), c.back);
    EXPECT_EQ(ini.ReadString("sample_info", "rack", ""), "2");
  }
}

TEST(ProgramOptions, FailedSaveIsReported) {
  // A file where the directory should be: no temporary file can be made, even by root.
  const auto blocker = TestScratchDir() / "blocker";
  WriteFileBytes(blocker, "keep");
  SProgramOptions o;
  // Nothing can be read at this path, but the load is still needed, because it sets the path that
  // SaveOptions will try to write.
  o.LoadOptions((blocker / "settings.ini").string());
  std::string error;
  EXPECT_FALSE(o.SaveOptions(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadFileBytes(blocker), "keep");
}

TEST(ProgramOptions, DefaultsKeepRecentFilesAndPath) {
  const auto path = SettingsFile("[Network]\nServer=2\nPort=9\n[Action]\nCFGFileHistory_0=a.cfg\n");
  SProgramOptions o;
  o.LoadOptions(path);
  // The reset puts back the role and the port but keeps the recent names and the path for a later
  // save. It works in memory only, so the file keeps its bytes.
  o.ResetToDefaults();
  EXPECT_EQ(o.Server, kRoleNoNetwork);
  EXPECT_EQ(o.Network.Port, 3128);
  EXPECT_EQ(o.RecentFiles, std::vector<std::string>{"a.cfg"});
  EXPECT_EQ(o.SettingsPath(), path);
  EXPECT_EQ(ReadFileBytes(path), "[Network]\nServer=2\nPort=9\n[Action]\nCFGFileHistory_0=a.cfg\n");
}

TEST(ProgramOptions, TheAccessPasswordHashIsKeptOnlyWhenSet) {
  // Absent: no key is written (the default password stays in force).
  auto path = SettingsFile("");
  SProgramOptions o;
  o.LoadOptions(path);
  EXPECT_EQ(o.AccessPasswordHash, "");
  ASSERT_TRUE(o.SaveOptions());
  EXPECT_EQ(ReadFileBytes(path).find("AccessPasswordHash"), std::string::npos);

  // The text is full of $, commas and = signs, so it must come back whole, neither split as a list
  // nor cut at a later = sign.
  o.AccessPasswordHash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA";
  ASSERT_TRUE(o.SaveOptions());
  SProgramOptions back;
  back.LoadOptions(path);
  EXPECT_EQ(back.AccessPasswordHash, o.AccessPasswordHash);
  // "Default" resets the display settings, not the password.
  back.ResetToDefaults();
  EXPECT_EQ(back.AccessPasswordHash, o.AccessPasswordHash);
}

// Every row of the settings file reads back what it wrote: a row with the
// wrong key, kind or member, or two rows sharing a key or a member, loses
// one of the values below.
TEST(ProgramOptions, EveryRowReadsBackItsOwnValue) {
  const auto path = SettingsFile(nullptr);
  SProgramOptions o;
  o.LoadOptions(path);
  // A value of the member's type that differs from the default and that no
  // range or mask of the reader changes.
  const auto change = [](auto* value, const std::string& key) {
    using T = std::remove_pointer_t<decltype(value)>;
    // Integers become 2, or 1 where they are already 2, because a larger step could leave a
    // setting's range and be corrected on load. A bool is flipped in a branch of its own: 2
    // converted to bool is true, which would not change a default of true.
    if constexpr (std::is_same_v<T, std::string>)
      *value = "v_" + key;
    else if constexpr (std::is_same_v<T, bool>)
      *value = !*value;
    else if constexpr (std::is_floating_point_v<T>)
      *value = static_cast<T>(*value + 0.25);
    else
      *value = static_cast<T>(*value == 2 ? 1 : 2);
  };
  // An insert reports false for something already in the set, so a key used twice or a member
  // reached from two rows fails in the loop below. Members are told apart by address.
  std::set<std::string> keys;
  std::set<const void*> members;
  for (const SOptionRow& row : ProgramOptionRows()) {
    EXPECT_TRUE(keys.insert(std::string(row.section) + "/" + row.key).second) << row.key;
    if (!row.HasField()) continue;
    std::visit(
        [&](auto* value) {
          EXPECT_TRUE(members.insert(value).second) << row.key;
          change(value, row.key);
        },
        row.Field(o));
  }
  ASSERT_TRUE(o.SaveOptions());

  SProgramOptions back;
  back.LoadOptions(path);
  for (const SOptionRow& row : ProgramOptionRows()) {
    if (!row.HasField()) continue;
    // The variant points into o, which still holds the values that were saved. For the same row
    // both objects must give the same pointer type, or std::get below throws.
    const SOptionField written = row.Field(o);
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          const T& want = *std::get<T*>(written);
          if constexpr (std::is_floating_point_v<T>)
            EXPECT_NEAR(*value, want, 1e-6) << row.section << "/" << row.key;
          else
            EXPECT_EQ(*value, want) << row.section << "/" << row.key;
        },
        row.Field(back));
  }
}

// Every setting the runner serves to clients is one row of the settings
// file, with the runner's own default.
TEST(ProgramOptions, EveryServedSettingIsARow) {
  SProgramOptions o;
  o.LoadOptions(SettingsFile(""));
  const SRunnerSettings defaults;
  for (const SRunnerSettingRow& served : RunnerSettingRows()) {
    const SOptionRow* row = FindOptionRow("Demon", served.key);
    ASSERT_NE(row, nullptr) << served.key;
    // Addresses are compared, not contents, so the row has to point into the table that
    // RunnerSettingRows() hands out, and that table must stay in place from call to call.
    EXPECT_EQ(row->served, &served) << served.key;
  }
  EXPECT_TRUE(static_cast<const SRunnerSettings&>(o.Runner) == defaults);
  // The loop above goes from served settings to rows; this one goes back and catches a row tied to
  // a setting of another name.
  for (const SOptionRow& row : ProgramOptionRows())
    if (row.served) {
      EXPECT_STREQ(row.served->key, row.key);
    }
}

// The apply step hands the server's runner each row that names a place
// there, in that place and nowhere else: a row given another's place, or
// none, leaves a value behind.
TEST(ProgramOptions, TheApplyStepPutsEachRunnerRowInItsPlace) {
  SProgramOptions base;
  base.LoadOptions(SettingsFile(""));
  SRunnerOptions baseRunner;
  SDataServerSettings baseServer;
  base.ToRunner(baseRunner, baseServer);
  // A served row finds its place through SettingField, another row through its own runner
  // function. Both give a typed pointer into r or d, so the place can be read and also
  // overwritten.
  const auto place = [](const SOptionRow& row, SRunnerOptions& r, SDataServerSettings& d) {
    return row.served ? SettingField(*row.served, r) : row.runner(r, d);
  };
  // Rows without a place are skipped, so one that lost its place would go unnoticed if the total
  // were not checked at the end.
  int placed = 0;
  for (const SOptionRow& row : ProgramOptionRows()) {
    if (!row.served && !row.runner) continue;
    SCOPED_TRACE(row.key);
    ++placed;
    // A fresh copy of base for each row keeps one row's change out of the next row's comparison.
    SProgramOptions o = base;
    std::visit(
        [](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>)
            *value += "_changed";
          else if constexpr (std::is_same_v<T, bool>)
            *value = !*value;
          else
            *value = static_cast<T>(*value + 7);
        },
        row.Field(o));
    SRunnerOptions runner;
    SDataServerSettings server;
    o.ToRunner(runner, server);
    // The row's place holds the new value ...
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          EXPECT_EQ(*std::get<T*>(place(row, runner, server)), *value);
        },
        row.Field(o));
    // ... and nothing else moved: putting the old value back gives the base.
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          *std::get<T*>(place(row, runner, server)) = *value;
        },
        row.Field(base));
    // The cast compares only the SRunnerSettings part. The folders and flags of SRunnerOptions and
    // the data server's members are compared one by one, so a new member there needs its own line
    // here.
    EXPECT_TRUE(static_cast<const SRunnerSettings&>(runner) == baseRunner);
    EXPECT_EQ(runner.AutoSaveDir, baseRunner.AutoSaveDir);
    EXPECT_EQ(runner.BackupPrefix, baseRunner.BackupPrefix);
    EXPECT_EQ(runner.TempPrefix, baseRunner.TempPrefix);
    EXPECT_EQ(runner.RemoveAutoSaveFiles, baseRunner.RemoveAutoSaveFiles);
    EXPECT_EQ(runner.ExpFinishSaveCopy, baseRunner.ExpFinishSaveCopy);
    EXPECT_EQ(server.Host, baseServer.Host);
    EXPECT_EQ(server.Port, baseServer.Port);
    EXPECT_EQ(server.Header, baseServer.Header);
    EXPECT_EQ(server.StationId, baseServer.StationId);
    EXPECT_EQ(server.Protocol, baseServer.Protocol);
  }
  // The served settings, the runner's folders and flags, the data server.
  EXPECT_EQ(placed, static_cast<int>(RunnerSettingRows().size()) + 5 + 5);
}

TEST(ProgramOptions, RowsAreFoundWithoutCase) {
  // The row found carries its own spelling of the key, not the caller's. An unknown key gives
  // nullptr, so check the result before using it.
  const SOptionRow* row = FindOptionRow("NETWORK", "tcpiptimeout");
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->key, "TCPIPTimeOut");
  EXPECT_STREQ(row->page, "Network");
  EXPECT_EQ(FindOptionRow("Network", "NoSuchKey"), nullptr);
}

}  // namespace
