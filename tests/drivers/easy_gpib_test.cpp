// The configuration-defined GPIB instrument on a scripted "EMVISA" session:
// its keys, the checked formats and the commands it sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/mail_box.h"
#include "driver_run_util.h"
#include "drivers/sources/easy_gpib.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;

// Checks an instrument driver whose properties and commands come from configuration text: numbered
// par keys define properties, val keys give their ranges or choices, and init, reset and deinit
// keys hold the commands for opening, reset and closing. Formats are checked first, and an
// accepted one then turns values into commands or replies into numbers. The first tests open the
// driver on a scripted session and compare the text it writes, while the last ones load it into a
// bench and go through the run loop. Earlier writes are cleared where only one step's output is to
// be compared.
constexpr const char* kSupply =
    "par0 = Voltage, V, rw, val, VOLT %g, VOLT?, %lf\n"
    "val0 = 0 V, 30 V, 100 mV, 1 mV\n"
    "par1 = Output, , w, sel, OUTP %s, ,\n"
    "val1 = Off, 0, On, 1\n"
    "init0 = *RST\n"
    "reset0 = OUTP 0\n"
    "deinit0 = SYST:LOC\n";

// Kept as a plain function so that one test can run it as is and another under a comma locale. The
// fatal ASSERT macros need a function returning void.
void ExampleSupply() {
  // A configured printf/scanf format keeps its '.' whatever the locale.
  EXPECT_EQ(SEasyGPIB::FormatValue(SEasyGPIB::CheckWriteFormat("VOLT %f", false), 12.5),
            "VOLT 12.500000");
  EXPECT_DOUBLE_EQ(SEasyGPIB::ScanReply(SEasyGPIB::CheckReadFormat("%lf"), "12.5"), 12.5);
  ScriptedBus bench = GeneratorBus("EMVISA", kSupply);
  bench.ExpectEveryReplyUsedAtTheEnd();
  bench.script->AcceptOthers();
  auto gpib = bench.Open<SEasyGPIB>();
  ASSERT_EQ(gpib->GetState(), SDeviceImage::kStateIdle);
  EXPECT_EQ(bench.script->Writes(), (Strings{"*RST"}));
  SDeviceProp* voltage = gpib->GetProperty(0);
  ASSERT_NE(voltage, nullptr);
  EXPECT_EQ(voltage->GetName(), "Voltage");
  // Access rw gives 0x23, while w alone gives 0x22 for Output below, so the lowest bit is what the
  // r adds.
  EXPECT_EQ(voltage->GetAccess(), 0x23);
  EXPECT_DOUBLE_EQ(voltage->GetRangeMin(), 0);
  EXPECT_DOUBLE_EQ(voltage->GetRangeMax(), 30);
  // Prefixed units are scaled to the base unit: 100 mV becomes 0.1 and 1 mV becomes 0.001.
  EXPECT_DOUBLE_EQ(voltage->GetStep(), 0.1);
  EXPECT_DOUBLE_EQ(voltage->GetMinStep(), 0.001);
  ASSERT_NE(gpib->FindConfigKey("par0"), nullptr);
  // The stored value loses the spaces around its commas but keeps those inside a field, as in
  // "VOLT %g".
  EXPECT_EQ(gpib->FindConfigKey("par0")->Value, "Voltage,V,rw,val,VOLT %g,VOLT?,%lf");
  EXPECT_TRUE(gpib->GetProperty(1)->IsList());
  EXPECT_EQ(gpib->GetProperty(1)->GetAccess(), 0x22);

  bench.script->ClearWrites();
  // Action 1001 sets a value: %g turns 12.5 into "VOLT 12.5".
  CommandAt(*gpib, 0, 1001, 12.5);
  CommandAt(*gpib, 1, 1001, 1);
  // Item 1 is On and sends its paired text, "OUTP 1". Item 5 is past the two choices, so the first
  // one, Off, is sent as "OUTP 0".
  CommandAt(*gpib, 1, 1001, 5);
  EXPECT_EQ(bench.script->Writes(), (Strings{"VOLT 12.5", "OUTP 1", "OUTP 0"}));
  EXPECT_DOUBLE_EQ(voltage->GetValue(), 12.5);

  bench.script->ClearWrites();
  // Only the reset command goes out here; the init command is not repeated and the deinit command
  // waits for Close.
  gpib->ResetToIdle();
  EXPECT_EQ(bench.script->Writes(), (Strings{"OUTP 0"}));
  bench.script->ClearWrites();
  gpib->Close();
  EXPECT_EQ(bench.script->Writes(), (Strings{"SYST:LOC"}));
}

TEST(EasyGPIB, TheExampleSupplyLoadsWritesAndReads) { ExampleSupply(); }

// With a comma as the decimal point, plain C formatting would write "VOLT 12,5" and scanning
// "12.5" would stop at 12.
TEST(EasyGPIB, TheExampleSupplyKeepsItsPointUnderACommaLocale) {
  RUN_UNDER_COMMA_LOCALE(ExampleSupply());
}

TEST(EasyGPIB, ARefusedReadFormatReadsNothingAndRepliesScan) {
  struct Case {
    const char* reply;
    double value;
  };
  // A reply that does not scan as a number gives 0 rather than an error.
  for (const Case& c : {Case{"12.5", 12.5}, Case{"ERR", 0.0}}) {
    EXPECT_DOUBLE_EQ(SEasyGPIB::ScanReply(SEasyGPIB::CheckReadFormat("%lf"), c.reply), c.value)
        << c.reply;
  }
  ScriptedBus bench = GeneratorBus("EMVISA", kSupply);
  bench.ExpectEveryReplyUsedAtTheEnd();
  bench.script->AcceptOthers();
  bench.script->Reply("VOLT?", "12.5");
  auto gpib = bench.Open<SEasyGPIB>();
  bench.script->ClearWrites();
  // Action 1000 reads: the request command is the only write, and the end check confirms that its
  // scripted reply was consumed.
  CommandAt(*gpib, 0, 1000, 0);
  EXPECT_EQ(bench.script->Writes(), (Strings{"VOLT?"}));
}

TEST(EasyGPIB, KeysDefineEntriesByNumber) {
  ScriptedBus bench =
      GeneratorBus("EMVISA",
                   "par0 = A, V, rw, val, A %g, A?, %lf\npar2 = C, V, rw, val, C %g, C?, %lf\n"
                   "val0 = 0, 1, 0.1, 0.01\n");
  bench.ExpectEveryReplyUsedAtTheEnd();
  bench.script->AcceptOthers();
  auto gpib = bench.Open<SEasyGPIB>();
  // The numbers must run without a gap when the section is loaded: par1 is absent, so par2 is not
  // taken and one definition remains.
  EXPECT_EQ(gpib->Definitions().size(), 1u);
  EXPECT_EQ(gpib->GetPropCount(), 1);

  gpib->DefineConfigKey("par150", "Big, V, rw, val, B %g, B?, %lf", "");
  // The index is limited to 100, so par150 lands in entry 100 and the table grows to 101 entries.
  EXPECT_EQ(gpib->Definitions().size(), 101u);
  EXPECT_EQ(gpib->Definitions()[100].Name, "Big");
  gpib->DefineConfigKey("par3", "Sel, , rw, sel, S %s, ,", "");
  gpib->DefineConfigKey("val3", "A, 1, B", "");
  // Choices come as pairs of name and command text. B has no text after it, so it is dropped.
  EXPECT_EQ(gpib->Definitions()[3].Choices, (Strings{"A"}));
  gpib->DefineConfigKey("par4", "W, V,  w , val, W %g, ,", "");
  EXPECT_EQ(gpib->Definitions()[4].Access, 0x22);
  gpib->DefineConfigKey("deinit0", "BYE", "");
  EXPECT_EQ(gpib->DeinitCommands(), (Strings{"BYE"}));
  EXPECT_TRUE(gpib->InitCommands().empty());
}

// An accepted text holds exactly one conversion of the right kind; "%%" does not count as one.
// Flags, width and precision may be given, but a "*" is refused because it would take, or skip, an
// argument of its own.
TEST(EasyGPIB, FormatsFromTheConfigurationAreChecked) {
  struct Case {
    const char* text;
    char kind;  // v value, s selection, r read format
    bool accepted;
  };
  const Case cases[] = {
      {"VOLT %g", 'v', true},     {"VOLT %+08.3lf", 'v', true},
      {"100%% %g", 'v', true},    {"VOLT %d", 'v', false},
      {"VOLT %n", 'v', false},    {"%s%s", 'v', false},
      {"%*g", 'v', false},        {"VOLT %", 'v', false},
      {"VOLT %g %g", 'v', false}, {"OUTP %s", 's', true},
      {"OUTP %s %g", 's', false}, {"OUTP %ls", 's', false},
      {"%lf", 'r', true},         {"%f", 'r', true},
      {"V=%5le", 'r', true},      {"%s", 'r', false},
      {"%n", 'r', false},         {"%lf%lf", 'r', false},
      {"%[0-9]", 'r', false},     {"%*f", 'r', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty result is how the checks report a refusal.
    const std::string safe = c.kind == 'r' ? SEasyGPIB::CheckReadFormat(c.text)
                                           : SEasyGPIB::CheckWriteFormat(c.text, c.kind == 's');
    EXPECT_EQ(!safe.empty(), c.accepted);
    // A definition with the text logs a refusal and keeps its index.
    ScriptedBus bench = GeneratorBus("EMVISA");
    bench.ExpectEveryReplyUsedAtTheEnd();
    bench.script->AcceptOthers();
    auto gpib = bench.Open<SEasyGPIB>();
    // Created after the device has opened, so the errors counted below belong to the one
    // definition.
    CaptureLog log;
    // The text under test goes into the field matching its kind, with the other fields valid, so a
    // refusal can only come from it. None of the texts holds a comma, which would split the field.
    const std::string par = c.kind == 'r'   ? std::string("P, V, rw, val, P %g, P?, ") + c.text
                            : c.kind == 's' ? std::string("P, , rw, sel, ") + c.text + ", ,"
                                            : std::string("P, V, rw, val, ") + c.text + ", ,";
    gpib->DefineConfigKey("par0", par, "");
    EXPECT_EQ(log.Texts(mlError).size(), c.accepted ? 0u : 1u);
  }
  // A NUL passed for a flag or a conversion and cut the format short in the
  // C library; widths beyond an int overflowed it.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL, so the checks see the full length. Four
  // digits of width are refused here, while the three of "%300.200f" below are accepted.
  for (const std::string& text : {"%\0g"s, "%g\0%n"s, "V\0 %g"s, "%\0"s, "%\0s"s, "%\0lf"s,
                                  "%1234g"s, "%.99999999999g"s, "%1234s"s, "%99999999999lf"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(SEasyGPIB::CheckWriteFormat(text, false), "");
    EXPECT_EQ(SEasyGPIB::CheckWriteFormat(text, true), "");
    EXPECT_EQ(SEasyGPIB::CheckReadFormat(text), "");
  }
  // Values of any size stay within the command's 128 characters.
  EXPECT_EQ(SEasyGPIB::FormatValue(SEasyGPIB::CheckWriteFormat("V %g", false), 12.5), "V 12.5");
  // 1e300 has 301 digits before the point and 200 after it, 502 characters in all, of which the
  // first 128 are allowed through.
  EXPECT_EQ(SEasyGPIB::FormatValue(SEasyGPIB::CheckWriteFormat("%300.200f", false), 1e300).size(),
            128u);
  EXPECT_EQ(
      SEasyGPIB::FormatText(SEasyGPIB::CheckWriteFormat("%s", true), std::string(500, 'x')).size(),
      128u);
}

}  // namespace

namespace {

TEST(EasyGPIBRun, AVoltageSweepRunsThroughTheRunLoop) {
  DriverRunBench bench;
  bench.script->AcceptOthers();
  bench.Load("EASYGPIB", kSupply, {"EMVISA"});
  ASSERT_NE(bench.Generator(), nullptr);
  EXPECT_EQ(bench.Generator()->GetState(), SDeviceImage::kStateIdle);
  // Drops the init command and whatever else the load sent, leaving the sweep's own writes.
  bench.script->ClearWrites();
  ASSERT_TRUE(bench.RunSweep("Voltage@Gen", "1 V step 1 V", 3));
  // Three points starting at 1 V in steps of 1 V give one write each. The exact list also shows
  // that no "VOLT?" was sent.
  EXPECT_EQ(bench.Writes("VOLT"), (Strings{"VOLT 1", "VOLT 2", "VOLT 3"}));
}

// A generator described by its section, on at the load: the lab's stored
// lines go to it as with every other driver and come back as written in a
// save; a readable property used as a signal is asked at each point with
// its request command; one without a request command is refused when the
// run is prepared, with the reason.
TEST(EasyGPIBRun, OnAtLoadItsStoredLinesAreSentAndAReadablePropertyIsASignal) {
  DriverRunBench bench;
  bench.script->Reply(":POW?", "-12.5");
  bench.script->Reply(":FREQ?", "2.5e9");
  bench.script->AcceptOthers();
  bench.Load("EASYGPIB",
             "par0=Power, dBm, rw, val, :POW %g, :POW?, %lf\n"
             "val0=-30 dBm, 20 dBm, 100 mdBm, 10 mdBm\n"
             "par1=Freq, Hz, rw, val, :FREQ %g, :FREQ?, %lf\nval1=1 GHz, 4 GHz, 1 MHz, 1 kHz\n"
             "par2=Level, V, rw, val, :LEV %g, ,\nval2=0 V, 10 V, 1 V, 100 mV\n"
             "init0=*CLS\nPower=-12.5 dBm, 16\nFreq=2.5 GHz, 16\n",
             {"EMVISA"});
  SDevice* gen = bench.Generator();
  ASSERT_EQ(gen->GetState(), SDeviceImage::kStateIdle) << bench.LogText();
  // The stored lines are carried out on the device's thread, so its queue must be empty before the
  // writes are read.
  ASSERT_TRUE(gen->GetThread()->WaitDrained(std::chrono::seconds(60)));
  // The trailing space keeps the ":POW?" requests out. Collecting by property also means that the
  // order between Power and Freq is not checked.
  Strings sets = bench.Writes(":POW ");
  for (const std::string& w : bench.Writes(":FREQ ")) sets.push_back(w);
  EXPECT_EQ(sets, (Strings{":POW -12.5", ":FREQ 2.5e+09"})) << bench.LogText();
  EXPECT_EQ(gen->GetProperty(0)->GetValue(), -12.5);
  EXPECT_EQ(gen->GetProperty(1)->GetValue(), 2.5e9);

  const auto dir = TestScratchDir();
  ASSERT_TRUE(bench.spec.SaveConfiguration(dir.string(), "easy_saved.cfg"));
  SIniFileEx saved((dir / "easy_saved.cfg").string());
  // rfind with position 0 tests for a prefix, so anything the save adds after the 16 is not
  // compared.
  EXPECT_EQ(saved.ReadString("Gen", "Power", "").rfind("-12.5 dBm, 16", 0), 0u)
      << saved.ReadString("Gen", "Power", "");
  EXPECT_EQ(saved.ReadString("Gen", "Freq", "").rfind("2.5 GHz, 16", 0), 0u)
      << saved.ReadString("Gen", "Freq", "");

  bench.script->ClearWrites();
  ASSERT_TRUE(bench.RunProgram({"signal a", "detect 'a'"}, "delay", "StartDelay@Dummy",
                               "0 ns step 1 ns", 3, 1, "Power@Gen"));
  EXPECT_TRUE(bench.Logged("Experiment started!")) << bench.LogText();
  // At least one request for each of the three points; extra reads are allowed. The single
  // scripted reply stays in force for all of them.
  EXPECT_GE(bench.Writes(":POW?").size(), 3u);
  for (const double v : bench.AlongX()) EXPECT_EQ(v, -12.5);

  // Level was defined with an empty request field, so it can be set but not used as a signal.
  bench.PrepareSignal("Level@Gen");
  EXPECT_NE(bench.experiment.state, 1);
  EXPECT_TRUE(
      bench.Logged("Signal 'a': 'Level@Gen' cannot be read at a point: it has no request command."))
      << bench.LogText();
}

}  // namespace
