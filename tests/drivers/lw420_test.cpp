// The LW420 waveform generator on the scripted VISA session: keys and the
// channel properties they make, identification, programming the trigger and
// the channels, and the optional error checks.
#include "drivers/sources/lw420.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ini_file.h"
#include "framework/scripted_bus.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kIdentity = "LeCroy,LW400A,LW420B/U1019,3.0.0";

// Runs the driver against a scripted instrument. Bus() decides what the instrument answers and
// Open() creates the device on it, so a test that needs other answers calls Bus first and Open
// after it. The tests then compare the exact strings written.
class LW420Test : public ScriptedDeviceTest<SLW420> {
protected:
  LW420Test() : ScriptedDeviceTest("NIVISA", "AWG") {}
  void SetUp() override { Bus(); }

  // A new bus whose instrument answers the error and event queries so; only
  // tests that turn the checks on ask them (no every-reply check).
  void Bus(const std::string& error = "0,\"No error\"", const std::string& events = "0",
           const std::string& identity = kIdentity) {
    // The replies belong to the bus, so they have to be scripted again after each new one.
    NewBus();
    script->AcceptOthers();
    script->Reply("*IDN?\n", identity + "\n");
    script->Reply("SYST:ERR?\n", error + "\n");
    script->Reply("*ESR?\n", events + "\n");
  }

  // Hides the base class's Open and drops the writes of the opening, so a test sees only what its
  // own commands send. The identification test calls the base version, because there the opening
  // is what it checks.
  void Open(const std::string& keys) {
    ScriptedDeviceTest::Open(keys);
    script->ClearWrites();
  }

  // Channel properties move when a channel changes its type, so tests look them up by name. The
  // four trigger properties always come first, and tests use their indexes 0 to 3 directly.
  int32_t Index(const std::string& name) { return device->FindProperty(name); }

  // Counts whole strings only, so the line end has to be part of the argument.
  int64_t Count(const std::string& write) {
    const auto writes = script->Writes();
    return std::count(writes.begin(), writes.end(), write);
  }
};

TEST_F(LW420Test, ASineChannelGetsItsPropertiesWithTheirLimits) {
  Open("Channel1 = sine");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle) << ::testing::PrintToString(log.Texts());
  const std::vector<std::string> names = {
      "T Delay",         "T Level",         "T Polarity",     "T BurstCount",  "SineOn1",
      "SineAmplitude1",  "SineFrequency1",  "SineOffset1",    "SinePhase1",    "SineSweepLinear1",
      "SineSweepStart1", "SineSweepState1", "SineSweepStop1", "SineSweepTime1"};
  // Four trigger properties and ten of the sine channel.
  ASSERT_EQ(device->GetPropCount(), static_cast<int32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(device->GetPropImage(static_cast<int32_t>(i))->GetName(), names[i]) << i;
  EXPECT_EQ(device->GetPropImage(Index("SineFrequency1"))->GetUnit(), "Hz");
  EXPECT_EQ(device->GetPropImage(Index("SineAmplitude1"))->GetValue(), 0.1);
  // Keys read back in their normal form: "sine" becomes "SINE", and the keys left out show NONE
  // and GATE.
  EXPECT_EQ(device->FindConfigKey("Channel1")->Value, "SINE");
  EXPECT_EQ(device->FindConfigKey("Channel2")->Value, "NONE");
  EXPECT_EQ(device->FindConfigKey("Trigger")->Value, "GATE");

  // A new type rebuilds the channel properties.
  device->DefineConfigKey("Channel1", "pulse", "");
  // Index 4 is the first after the trigger's, where channel 1 begins.
  EXPECT_EQ(device->GetPropImage(4)->GetName(), "PulseOn1");
  EXPECT_EQ(device->GetPropImage(5)->GetName(), "PulseAmplitude1");
  // The four trigger properties stay and seven pulse ones replace the ten of the sine, so channel
  // 2 starts at index 11 below.
  EXPECT_EQ(device->GetPropCount(), 11);
  device->DefineConfigKey("Channel2", "dc", "");
  EXPECT_EQ(device->GetPropImage(11)->GetName(), "DCOn2");
}

TEST_F(LW420Test, SettingAChannelPropertyReprogramsTheChannelOnce) {
  Open("Channel1 = sine");
  Set(Index("SineAmplitude1"), 0.5);
  // One changed property sends the channel's whole record. The order counts: the channel is
  // switched off first, the waveform is selected before its parameters are sent, and the output
  // comes on last.
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"FGEN1:STATE OFF\n", "FGEN1:SEL SINE\n",
                                      "FGEN1:SINE:AMPL 0.5;FREQ 1.4e+07;OFFS 0;PHAS 0\n",
                                      "FGEN1:SINE:SWEEP:STATE OFF\n", "FGEN1:STATE ON\n"}));
  EXPECT_EQ(device->GetPropImage(Index("SineAmplitude1"))->GetValue(), 0.5);
  script->ClearWrites();
  // The value the channel already has sends nothing.
  Set(Index("SineAmplitude1"), 0.5);
  EXPECT_TRUE(script->Writes().empty());

  // Outside the kind's limits: refused, nothing sent, the value kept.
  Set(Index("SineAmplitude1"), 20);
  Set(Index("SineFrequency1"), 0.5);
  EXPECT_TRUE(script->Writes().empty());
  EXPECT_EQ(device->GetPropImage(Index("SineAmplitude1"))->GetValue(), 0.5);
  // In the field's units, the range's ends joined as every range is.
  EXPECT_THAT(log.Texts(mlError),
              Contains("SineAmplitude1: 20 V is outside 1 mV .. 10 V; the value is kept."));
  EXPECT_THAT(log.Texts(mlError),
              Contains("SineFrequency1: 500 mHz is outside 1 Hz .. 100 MHz; the value is kept."));

  // Switching the sweep on replaces the short "STATE OFF" line with one that carries the spacing,
  // start, stop and time as well.
  Set(Index("SineSweepState1"), 1);
  EXPECT_THAT(script->Writes(),
              Contains("FGEN1:SINE:SWEEP:STATE ON;SPAC LIN;STAR 1e+07;STOP 1e+07;TIME 1e-06\n"));
}

TEST_F(LW420Test, PulseDelayAndWidthAreRefusedAndKept) {
  Open("Channel1 = pulse");
  for (const char* name : {"PulseDelay1", "PulseWidth1"}) {
    SCOPED_TRACE(name);
    log.Clear();
    // The value is read from the device, so the check does not depend on the defaults.
    const double before = device->GetPropImage(Index(name))->GetValue();
    Set(Index(name), 1e-6);
    EXPECT_TRUE(script->Writes().empty());
    EXPECT_EQ(device->GetPropImage(Index(name))->GetValue(), before);
    EXPECT_THAT(log.Texts(mlError), Contains(HasSubstr(std::string(name) + ": the pulse's delay")));
  }
  Set(Index("PulsePeriod1"), 1e-6);
  // The period is accepted and goes out with the rest of the record; the 1e-6 refused for delay
  // and width shows up nowhere in it.
  EXPECT_THAT(script->Writes(), Contains("FGEN1:PULS:AMPL 0.1;BAS 0;ETIM 1e-08;PER 1e-06\n"));
  EXPECT_THAT(script->Writes(), Not(Contains(HasSubstr("SWEEP"))));
}

TEST_F(LW420Test, TheTriggerIsProgrammedFromItsRecord) {
  Open("Channel1 = sine\nTrigger = burst");
  // The instrument gets the level the property shows.
  EXPECT_EQ(device->GetPropImage(1)->GetValue(), 1.5);
  // Index 3 is the burst count, which arrives as BCO 5.
  Set(3, 5);
  EXPECT_EQ(script->Writes(),
            (std::vector<std::string>{"TRIG:DEL 0;LEV 1.5;SLOP POS;BCO 5;MODE BURST\n",
                                      "TRIG:SOUR EXT"}));
  script->ClearWrites();
  // Polarity 1 turns SLOP POS into NEG. The delay set next sends the full record again, so its
  // line still has NEG and the burst count of 5.
  Set(2, 1);
  Set(0, 1e-6);
  EXPECT_EQ(script->Writes().back(), "TRIG:SOUR EXT");
  EXPECT_THAT(script->Writes(), Contains("TRIG:DEL 1e-06;LEV 1.5;SLOP NEG;BCO 5;MODE BURST\n"));
  Open("Channel1 = sine\nTrigger = continuous");
  Set(0, 0);
  // Continuous mode sends neither delay, level, slope nor burst count, and the source is INT
  // instead of EXT.
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"TRIG:MODE CONT\n", "TRIG:SOUR INT"}));
  // A trigger that names no mode leaves the device deaf to commands.
  Open("Channel1 = sine\nTrigger = sometimes");
  // An unknown mode is not kept as text: the key reads back empty.
  EXPECT_EQ(device->FindConfigKey("Trigger")->Value, "");
  Set(Index("SineAmplitude1"), 0.5);
  EXPECT_TRUE(script->Writes().empty());
}

// Asked what it is before anything else at the opening, whatever channels
// it serves (none by default); the status set-up follows only an identity it
// takes. Another instrument gets the query alone, a line says why, and a
// run's start sends it nothing either.
TEST_F(LW420Test, OnlyTheKnownGeneratorsAreAccepted) {
  struct Case {
    std::string reply;
    bool accepted;
    std::string line;  // the start of the error line of a refusal
  };
  const std::string another = "The instrument answers as '";
  // Only the start of the identity counts: other serial and version fields after LW420B or LW420/U
  // are accepted. LW420C differs within the model, and LW42 stops short of it. The empty reply has
  // no line to compare, so for it the test just asks for some error.
  const std::vector<Case> cases = {
      {kIdentity, true, ""},
      {"LeCroy,LW400A,LW420B/U2000,4.1.0", true, ""},
      {"LeCroy,LW400,LW420/U1210,2.2.0", true, ""},
      {"LeCroy,LW400A,LW420C/U1019,3.0.0", false,
       another + "LeCroy,LW400A,LW420C/U1019,3.0.0', another model than LeCroy,LW400,LW420/U or "
                 "LeCroy,LW400A,LW420B;"},
      {"LeCroy,LW400A,LW42", false, another + "LeCroy,LW400A,LW42', another model"},
      {"Agilent Technologies,E4421B,1,1", false,
       another + "Agilent Technologies,E4421B,1,1', another model"},
      {"", false, ""},
  };
  const std::vector<std::string> opening = {"*IDN?\n", "*CLS\n", "*ESE 255\n", "*SRE 0\n",
                                            "*CLS\n"};
  for (const char* keys : {"", "Channel1 = sine", "Channel2 = pulse"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(keys) + ": " + c.reply);
      // Each case needs its own bus, since the identity is scripted there.
      Bus("0", "0", c.reply);
      log.Clear();
      ScriptedDeviceTest::Open(keys);
      EXPECT_EQ(device->GetState(),
                c.accepted ? SDeviceImage::kStateIdle : SDeviceImage::kStateCommError);
      const auto writes = script->Writes();
      if (c.accepted) {
        EXPECT_EQ(writes, opening);
        EXPECT_TRUE(log.Texts(mlError).empty()) << ::testing::PrintToString(log.Texts());
        continue;
      }
      // The status set-up is held back after a refusal, so an instrument of another kind gets no
      // command that could change it.
      EXPECT_EQ(writes, std::vector<std::string>{"*IDN?\n"});
      EXPECT_FALSE(log.Texts(mlError).empty());
      if (!c.line.empty()) EXPECT_THAT(log.Texts(mlError), Contains(::testing::StartsWith(c.line)));
      script->ClearWrites();
      device->ChangeMode(SDeviceImage::kStateRun);
      EXPECT_TRUE(script->Writes().empty()) << ::testing::PrintToString(script->Writes());
    }
  }
}

TEST_F(LW420Test, StateControlChecksEveryStepAndRetriesThreeTimes) {
  Open("Channel1 = sine\nStateControl = true");
  // The word "true" does not switch the checks on and is stored as 0; the 1 used next does.
  EXPECT_FALSE(device->StateControl());
  EXPECT_EQ(device->FindConfigKey("StateControl")->Value, "0");
  Open("Channel1 = sine\nStateControl = 1");
  EXPECT_TRUE(device->StateControl());
  Set(Index("SineAmplitude1"), 0.5);
  // One pass over the channel asks for the error queue three times, but for the event status only
  // once.
  EXPECT_EQ(Count("SYST:ERR?\n"), 3);
  EXPECT_EQ(Count("*ESR?\n"), 1);

  Bus("0", "32");
  Open("Channel1 = sine\nStateControl = 1");
  log.Clear();
  Set(Index("SineAmplitude1"), 0.6);
  // The scripted status stays at 32, so every repeat fails too and the count reaches its limit: 1
  // + 3 = 4.
  EXPECT_EQ(Count("FGEN1:SEL SINE\n"), 4) << "the first time and three repeats";
  EXPECT_THAT(log.Texts(mlWarning), Contains("ESR:32,Command Error"));

  // An error in the queue ends the programming and switches the channel off.
  Bus("-113,\"Undefined header\"");
  Open("Channel1 = sine\nStateControl = 1");
  log.Clear();
  Set(Index("SineAmplitude1"), 0.7);
  EXPECT_THAT(log.Texts(mlWarning), Contains("-113,\"Undefined header\""));
  const auto writes = script->Writes();
  // Unlike the event status, a queued error is not retried: the channel is selected once, the
  // first error query stops the pass, and the channel is switched off before *CLS.
  EXPECT_EQ(writes, (std::vector<std::string>{"FGEN1:STATE OFF\n", "FGEN1:SEL SINE\n",
                                              "SYST:ERR?\n", "FGEN1:STATE OFF\n", "*CLS\n"}));
  EXPECT_THAT(writes, Not(Contains(HasSubstr("AMPL"))));
}

TEST_F(LW420Test, AModeChangeProgramsEveryConfiguredChannel) {
  Open("Channel1 = NONE\nChannel2 = PULSE");
  ASSERT_EQ(device->GetState(), SDeviceImage::kStateIdle);
  device->ChangeMode(SDeviceImage::kStateRun);
  const auto writes = script->Writes();
  EXPECT_THAT(writes, Contains("FGEN2:SEL PULS\n"));
  EXPECT_THAT(writes, Contains("FGEN2:PULS:AMPL 0.1;BAS 0;ETIM 1e-08;PER 2e-07\n"));
  EXPECT_THAT(writes, Contains("OUTP2:FILT:FREQ 100E6\n"));
  EXPECT_THAT(writes, Contains("OUTP2:NOIS:STAT 0\n"));
  EXPECT_THAT(writes, Contains("OUTP2:STAT 1\n"));
  EXPECT_THAT(writes, Not(Contains(HasSubstr("FGEN1"))));
  EXPECT_EQ(writes[0], "*CLS\n");
  // Gate mode leaves out the burst count that the burst record carries. The position is checked
  // too: the trigger is programmed third, right after the opening commands of the mode change.
  EXPECT_EQ(writes[2], "TRIG:DEL 0;LEV 1.5;SLOP POS;MODE GATE\n");

  // A new multitone channel starts from 0 V.
  Open("Channel1 = multitone");
  device->ChangeMode(SDeviceImage::kStateRun);
  EXPECT_THAT(script->Writes(), Contains("FGEN1:MULT:AMPL 0;NTON 10;OFFS 0\n"));
  // Tone 10 is the last of the ten announced by NTON, so its line shows that the loop over the
  // tones reaches the end.
  EXPECT_THAT(script->Writes(), Contains("FGEN1:MULT:TONE10:RAMP 0.1;FREQ 1e+07\n"));
  EXPECT_THAT(device->GetInfoText(SDeviceImage::kInfoDevice, 0),
              HasSubstr("Channel1:Multitone,,nTones=10, tamp=0.1,tfr=1e+07,"));
}

TEST(LW420Replies, ErrorAndEventStatus) {
  EXPECT_EQ(ParseLW420ErrorReply("-113,\"Undefined header\""), -113);
  EXPECT_EQ(ParseLW420ErrorReply("0,\"No error\"\n"), 0);
  // A reply without a number counts as 0, the same as "no error".
  EXPECT_EQ(ParseLW420ErrorReply("garbage"), 0);
  // Fourteen nines would overflow an int32_t, whose top is 2147483647; the result stays within it.
  EXPECT_EQ(ParseLW420ErrorReply("99999999999999"), 999999999);
  EXPECT_EQ(ParseLW420EventStatus("32\n"), std::optional<int32_t>(32));
  // Here an unreadable reply is kept apart from 0, which is a valid status with no event set.
  EXPECT_EQ(ParseLW420EventStatus("x"), std::nullopt);
  // 48 is 32 + 16, command error and execution error together; the text names just the lower bit.
  EXPECT_STREQ(LW420EventStatusText(48), "Execution Error");
  EXPECT_STREQ(LW420EventStatusText(128), "Power On");
}

}  // namespace
