// The HP 8662A against a scripted instrument: program codes, status codes
// and the learn string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drivers/sources/hp8662a.h"
#include "generator_test_util.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// A learn string of `size` bytes with the frequency in tenths of a hertz as
// ten digits (lowest first, low nibble first) and the amplitude in tenths of
// a dB.
std::string LearnString(uint64_t tenths, int32_t powerTenths, bool frequencyOnly,
                        std::size_t size = 140) {
  // Bytes that are not set below stay zero, which reads as the digit 0 in the packed fields.
  std::string bytes(size, '\0');
  // Two decimal digits go into each of bytes 5 to 9, the lower digit in the low nibble. For
  // 1234567891 the bytes become 0x91, 0x78, 0x56, 0x34, 0x12. The size check lets a caller ask for
  // a string that ends inside the field.
  for (std::size_t i = 5; i <= 9 && i < size; ++i) {
    const auto low = static_cast<uint8_t>(tenths % 10);
    tenths /= 10;
    const auto high = static_cast<uint8_t>(tenths % 10);
    tenths /= 10;
    bytes[i] = static_cast<char>(low | (high << 4));
  }
  // The digits are taken from the magnitude and the sign goes separately into the top bit of byte
  // 34. For -123 (-12.3 dB) bytes 32 to 34 become 0x30, 0x12, 0x80: the tenths sit in the high
  // nibble of byte 32, units and tens in byte 33.
  const int32_t a = std::abs(powerTenths);
  if (size > 34) {
    bytes[32] = static_cast<char>((a % 10) << 4);
    bytes[33] = static_cast<char>(((a / 10) % 10) | (((a / 100) % 10) << 4));
    bytes[34] = static_cast<char>(((a / 1000) % 10) | (powerTenths < 0 ? 0x80 : 0));
  }
  // The top bit of byte 102 marks a string whose amplitude is not to be used. A string of 102
  // bytes or fewer has no room for the mark.
  if (size > 102) bytes[102] = static_cast<char>(frequencyOnly ? 0x80 : 0x00);
  return bytes;
}

// Opening asks two queries, MS for the status codes and L1 for the learn string. The helpers below
// script them and pick the resulting log lines out again.
class HP8662ATest : public ::testing::Test {
protected:
  HP8662ATest() { bench.ExpectEveryReplyUsedAtTheEnd(); }

  // With no learn string given, L1 is left without a reply, and the properties keep the values
  // they start with. The writes of the opening are cleared before returning, so a test sees just
  // the commands it causes itself.
  std::unique_ptr<SHP86xx> Open(const std::string& status = "0,0\r\n",
                                const std::string& learn = std::string()) {
    for (const char* c : {"MO", "W1"}) bench.script->Accept(c);
    bench.script->Reply("MS", status);
    if (!learn.empty()) bench.script->Reply("L1", learn);
    auto hp = bench.Open<SHP86xx>();
    bench.script->ClearWrites();
    return hp;
  }
  double Value(SHP86xx& hp, const char* name) { return hp.FindPropImage(name)->GetValue(); }
  // Filters by level and by prefix, so that other notices in the log do not upset the comparisons.
  Strings StatusMessages() const {
    Strings out;
    for (const std::string& t : log.Texts(mlNotice))
      if (t.rfind("Status message.", 0) == 0) out.push_back(t);
    return out;
  }

  CaptureLog log;
  ScriptedBus bench = GeneratorBus();
};

TEST_F(HP8662ATest, PropertiesExistOnceOpened) {
  auto hp = bench.Make<SHP86xx>();
  EXPECT_EQ(hp->GetPropCount(), 0);
  EXPECT_EQ(hp->GetDescription(), "Hewlett Packard signal generator HP8662A.");
  // Without this reset, the assignment below would destroy the first device only after the second
  // had been opened on the same bench.
  hp.reset();
  hp = Open();
  EXPECT_EQ(hp->GetState(), SDeviceImage::kStateIdle);
  Strings names;
  for (int32_t i = 0; i < hp->GetPropCount(); ++i) names.push_back(hp->GetPropImage(i)->GetName());
  // Five general properties, then a switch and a depth for each modulation source. Counted from 0,
  // source 2 is AM Int400, 4 is FM Ext AC and 5 is FM Ext DC; the lookups by channel use these
  // numbers.
  EXPECT_THAT(names,
              ElementsAreArray(Strings{
                  "Frequency", "Power",     "RF output", "FreqMode",  "SweepSpan", "AM Ext AC",
                  "AM Depth",  "AM Ext DC", "AM Depth",  "AM Int400", "AM Depth",  "AM Int1k",
                  "AM Depth",  "FM Ext AC", "FM Depth",  "FM Ext DC", "FM Depth",  "FM Int400",
                  "FM Depth",  "FM Int1k",  "FM Depth"}));
  EXPECT_EQ(hp->FindPropImage("Frequency")->GetRangeMax(), 1.28e9);
  EXPECT_EQ(hp->FindChannelProperty(SSignalGenerator::kKindModDepth, 5)->GetRangeMin(), 10000);
  EXPECT_EQ(hp->FindChannelProperty(SSignalGenerator::kKindModDepth, 2)->GetRangeMax(), 95);
}

// MS and L1 are deliberately left unscripted: both are still sent, and an instrument that answers
// neither must end up idle and not in an error state.
TEST_F(HP8662ATest, OpeningClearsModulationAndSweep) {
  for (const char* c : {"MO", "W1"}) bench.script->Accept(c);
  auto hp = bench.Open<SHP86xx>();
  EXPECT_THAT(bench.script->Writes(), ElementsAre("MO", "W1", "MS", "L1"));
  // Neither query was answered: nothing is logged, nothing read.
  EXPECT_THAT(StatusMessages(), IsEmpty());
  EXPECT_EQ(hp->GetState(), SDeviceImage::kStateIdle);
}

TEST_F(HP8662ATest, FrequencyTexts) {
  // A larger unit is taken only above its own size, not at it: 1e6 goes out as 1000KZ and 1e9 as
  // 1000MZ, while 1.2345e9 uses GZ. Values are rounded to 0.1 Hz, so 1234567.89 Hz becomes
  // 1.2345679MZ.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.2345e9, "FR1.2345GZ"},        {500, "FR500HZ"},    {1e6, "FR1000KZ"},
      {1234.5678e6, "FR1.2345678GZ"},  {1e9, "FR1000MZ"},   {10000.2, "FR10.0002KZ"},
      {1.23456789e6, "FR1.2345679MZ"}, {1.28e9, "FR1.28GZ"}};
  auto hp = Open();
  for (const auto& [hz, text] : cases) {
    bench.script->Accept(text);
    Command(*hp, "Frequency", kActionSet, hz);
  }
  Strings expected;
  for (const auto& c : cases) expected.push_back(c.second);
  EXPECT_THAT(bench.script->Writes(), ElementsAreArray(expected));
  EXPECT_EQ(FormatHP86xxFrequency(2.5e6, -1), "2.5MZ");
  EXPECT_EQ(FormatHP86xxFrequency(2.4, 0), "2HZ");  // rounded to the step
}

TEST_F(HP8662ATest, ModesOutputAndModulation) {
  // "MO" and "W1" are accepted again behind the opening's, which stay in front.
  bench.ExpectEveryReplyUsedAtTheEnd(false);
  auto hp = Open();
  for (const char* c : {"W1", "W2", "AP-20DM", "AO", "MO", "AM30PCM1", "FM25KZM3", "FS2.5MZ"})
    bench.script->Accept(c);
  // The driver has no list mode here: the command sends W1 as for "Fixed", and the property falls
  // back to 0.
  Command(*hp, "FreqMode", kActionSet, 2);  // "List"
  EXPECT_EQ(Value(*hp, "FreqMode"), 0);     // shows "Fixed"
  Command(*hp, "FreqMode", kActionSet, 1);
  EXPECT_EQ(Value(*hp, "FreqMode"), 1);
  Command(*hp, "Power", kActionSet, -20);
  Command(*hp, "RF output", kActionSet, 0);
  // Switching on has no code of its own, so the last amplitude is sent again. AP-20DM is scripted
  // once but written twice, because an accepted command may be repeated.
  Command(*hp, "RF output", kActionSet, 1);  // the amplitude again
  // Sets the depth on the property directly, which sends nothing. The value goes out when the
  // source is switched on: MO first, then depth and source together as AM30PCM1.
  hp->FindChannelProperty(SSignalGenerator::kKindModDepth, 2)->SetValue(30);
  Command(*hp, "AM Int400", kActionSet, 1);
  // Setting a depth sends the source with it, so FM25KZM3 goes out although the FM Ext AC switch
  // was never commanded. The AM source still shows as on afterwards.
  CommandAt(*hp, hp->FindChannelProperty(SSignalGenerator::kKindModDepth, 4)->GetIndex(),
            kActionSet, 25e3);
  Command(*hp, "SweepSpan", kActionSet, 2.5e6);
  EXPECT_THAT(bench.script->Writes(), ElementsAre("W1", "W2", "AP-20DM", "AO", "AP-20DM", "MO",
                                                  "AM30PCM1", "FM25KZM3", "FS2.5MZ"));
  EXPECT_EQ(Value(*hp, "RF output"), 1);
  EXPECT_EQ(Value(*hp, "AM Int400"), 1);
  EXPECT_EQ(SHP86xx::GetSourceCode(3), "M4");
  // An index past the last source gives an empty code.
  EXPECT_EQ(SHP86xx::GetSourceCode(4), "");
}

TEST_F(HP8662ATest, StatusCodes) {
  struct Case {
    std::string reply;
    Strings logged;
  };
  // Code 0 means there is nothing to report, however often it is repeated. Codes without a known
  // text are logged one by one as unknown, negative ones too, and an entry that is not a number
  // adds no message of its own.
  const std::vector<Case> cases = {
      {"0,0,0\r\n", {}},
      {"0,33\r\n", {"Status message. Amplitude selection > +16dBm."}},
      {"77,100,-1",
       {"Status message. Unknown error code.", "Status message. Unknown error code.",
        "Status message. Unknown error code."}},
      {"99,x,12", {"Status message. Malfunction."}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    log.Clear();
    // A new bus for each reply, since the status is read while the driver opens. The log is shared
    // by the cases and is therefore cleared first.
    ScriptedBus own = GeneratorBus();
    own.ExpectEveryReplyUsedAtTheEnd();
    for (const char* command : {"MO", "W1"}) own.script->Accept(command);
    own.script->Reply("MS", c.reply);
    auto hp = own.Open<SHP86xx>();
    EXPECT_THAT(StatusMessages(), ElementsAreArray(c.logged));
  }
}

TEST_F(HP8662ATest, LearnString) {
  // What the properties hold when nothing is learned.
  constexpr double kFrequencyKept = 10000, kPowerKept = 0;
  struct Case {
    std::string label;
    std::string bytes;
    double frequency, power;
    bool warned;
  };
  std::string high = LearnString(1234567891, -123, false);
  high[9] = static_cast<char>(0xA0);  // the top digit weighs 1e8 Hz: 1 GHz and above
  // Byte 6 gets the low nibble 11, which is no decimal digit. It sits in the lower digits, so this
  // case differs from the one above, where the top digit is too large.
  std::string notDecimal = LearnString(1234567891, -123, false);
  notDecimal[6] = 0x0B;
  // Frequencies are given in tenths of a hertz and powers in tenths of a dB: 1234567891 and -123
  // read as 123456789.1 Hz and -12.3. In "frequency only" the 55 must be ignored without a
  // warning. At 60 bytes both fields are present, yet neither is used. A warning means that both
  // properties keep their values, even where just the frequency is bad.
  const std::vector<Case> cases = {
      {"frequency and power", LearnString(1234567891, -123, false), 123456789.1, -12.3, false},
      {"frequency only", LearnString(9000000000, 55, true), 900e6, kPowerKept, false},
      {"positive power", LearnString(500000, 105, false), 50000, 10.5, false},
      {"60 bytes", LearnString(1234567891, -123, false, 60), kFrequencyKept, kPowerKept, true},
      {"1 GHz and above", high, kFrequencyKept, kPowerKept, true},
      {"not decimal", notDecimal, kFrequencyKept, kPowerKept, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log.Clear();
    ScriptedBus own = GeneratorBus();
    own.ExpectEveryReplyUsedAtTheEnd();
    for (const char* command : {"MO", "W1"}) own.script->Accept(command);
    // MS gets no reply here, so what the log and the properties show comes from the learn string
    // alone.
    own.script->Reply("L1", c.bytes);
    auto hp = own.Open<SHP86xx>();
    EXPECT_EQ(hp->FindPropImage("Frequency")->GetValue(), c.frequency);
    EXPECT_EQ(hp->FindPropImage("Power")->GetValue(), c.power);
    EXPECT_EQ(log.Texts(mlWarning).size(), c.warned ? 1u : 0u);
  }
}

// The two readers are called directly, without a bus, to show what they make of text that is not
// in the expected form.
TEST(HP8662AReadersTest, ReadersTakeAnyBytes) {
  EXPECT_THAT(ParseHP86xxStatus("0, 33 ,15"), ElementsAre(0, 33, 15));
  // The exponent is read as part of the number, and the result is then limited to 1000000.
  EXPECT_THAT(ParseHP86xxStatus("1e9"), ElementsAre(1000000));
  EXPECT_THAT(ParseHP86xxStatus("abc"), IsEmpty());
  // An empty string is reported through Problem, with both values left unset, so the caller can
  // tell "not learned" from a learned zero.
  const SHP86xxLearnString empty = DecodeHP86xxLearnString("");
  EXPECT_FALSE(empty.Frequency);
  EXPECT_FALSE(empty.Power);
  EXPECT_EQ(empty.Problem, "Learn string of 0 bytes is too short: frequency and power are kept.");
}

}  // namespace
