/*
 * Checks how a virtual channel turns pulses into timed edges and then merges, validates, cuts and
 * limits the resulting list. Most tests write their events as short nanosecond literals, which
 * Events turns into channel records and Plain turns back, so that the SameEvents matcher can
 * compare them. Each test builds its own channels and shares no state with the others. Where a
 * refusal must also be reported, a CaptureLog created before the call collects the messages.
 */
#include "experiment/virt_channel.h"

#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Channel times are in seconds, so a literal times ns gives seconds and a time divided by ns gives
// the number back. Being long double, it keeps the products in that precision too.
constexpr long double ns = 1e-9L;

// Has no owner, so an expected list fixes only the time and the kind of each event.
struct Ev {
  double t_ns;
  std::uint8_t kind;
};

// Owners are numbered 0, 1, 2 in list order. SameEvents never looks at them, so a test that cares
// about the owner has to read the field itself, as AddPulseAppliesLeadAndTrail does.
std::vector<SEvent> Events(const std::vector<Ev>& list) {
  std::vector<SEvent> out;
  std::uint8_t owner = 0;
  for (const auto& e : list) out.push_back({e.t_ns * ns, e.kind, owner++});
  return out;
}

// Reverses the unit conversion of Events and drops the owner.
std::vector<Ev> Plain(const std::vector<SEvent>& events) {
  std::vector<Ev> out;
  for (const auto& e : events)
    out.push_back({static_cast<double>(e.time / ns), e.kind});
  return out;
}

// The sizes are compared first, which keeps expected[i] in range. The tolerance of 1e-6 ns absorbs
// the rounding of the trip through seconds and back, while the kinds have to match exactly.
MATCHER_P(SameEvents, expected, "") {
  const std::vector<Ev> actual = Plain(arg);
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i)
    if (std::abs(actual[i].t_ns - expected[i].t_ns) > 1e-6 || actual[i].kind != expected[i].kind)
      return false;
  return true;
}

}  // namespace

TEST(VirtChannel, AddPulseAppliesLeadAndTrail) {
  SVirtChannel ch;
  // The lead is added to the begin and the trail to the end, so a negative lead starts the pulse
  // earlier: 100 - 10 = 90 ns and 200 + 5 = 205 ns.
  ch.lead = -10 * ns;
  ch.trail = 5 * ns;
  ch.AddPulse(100 * ns, 200 * ns, 7);
  ASSERT_EQ(ch.events.size(), 2u);
  EXPECT_NEAR(static_cast<double>(ch.events[0].time), 90e-9, 1e-18);
  EXPECT_EQ(ch.events[0].kind, sbUp);
  EXPECT_EQ(ch.events[0].owner, 7);
  EXPECT_NEAR(static_cast<double>(ch.events[1].time), 205e-9, 1e-18);
  EXPECT_EQ(ch.events[1].kind, sbDn);
  EXPECT_EQ(ch.events[1].owner, 7);
}

TEST(VirtChannel, AddPulseRejectsEmptyAndReversedPulses) {
  CaptureLog log;
  SVirtChannel ch;
  // A pulse of 1e-13 s counts as empty and is dropped without a message. Only a reversed pulse, as
  // in the next call, is logged.
  ch.AddPulse(0, 1e-13L, 0);
  EXPECT_TRUE(ch.events.empty());
  EXPECT_TRUE(log.messages.empty());
  ch.AddPulse(200 * ns, 100 * ns, 0);
  EXPECT_TRUE(ch.events.empty());
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].first, "SVirtChannel");
  EXPECT_EQ(log.messages[0].second, "End of pulse before the begin.");
  EXPECT_EQ(log.levels[0], 2);
  // Lead and trail may turn a valid pulse into a reversed one.
  ch.trail = -150 * ns;
  // The end moves to 100 - 150 = -50 ns, before the begin at 0, so the order has to be judged
  // after lead and trail are applied.
  ch.AddPulse(0, 100 * ns, 0);
  EXPECT_TRUE(ch.events.empty());
}

TEST(VirtChannel, AddEventUsesLeadOrTrail) {
  SVirtChannel ch;
  ch.lead = 1 * ns;
  ch.trail = 2 * ns;
  // The last argument picks the offset: true adds the lead, 10 + 1 = 11 ns, and false adds the
  // trail, 10 + 2 = 12 ns.
  ch.AddEvent(10 * ns, 3, sbDontCare, true);
  ch.AddEvent(10 * ns, 3, sbNoChange, false);
  EXPECT_THAT(ch.events, SameEvents(std::vector<Ev>{{11, sbDontCare}, {12, sbNoChange}}));
  // Shifting moves both events by the same amount and applies no further lead or trail: 11 - 11 =
  // 0 and 12 - 11 = 1.
  ch.ShiftEvents(-11 * ns);
  EXPECT_THAT(ch.events, SameEvents(std::vector<Ev>{{0, sbDontCare}, {1, sbNoChange}}));
  ch.ClearEvents();
  EXPECT_TRUE(ch.events.empty());
  EXPECT_EQ(ch.toggleUp, 1);
}

// Only sbUp and sbDn count here, and other kinds between them are passed over. The edges must
// start with Up, take turns and end with Dn, so a pulse left open fails while an empty list
// passes.
TEST(VirtChannel, IsAlternating) {
  struct Case {
    std::vector<Ev> events;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{0, sbUp}, {10, sbDn}}, true},
      {{{0, sbUp}, {5, sbDontCare}, {10, sbDn}, {12, sbNoChange}}, true},
      {{{0, sbUp}, {5, sbUp}, {10, sbDn}}, false},
      {{{0, sbUp}, {10, sbDn}, {12, sbDn}}, false},
      {{{0, sbDn}}, false},
      {{{0, sbUp}}, false},
      {{{0, sbUp}, {10, sbDn}, {20, sbUp}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SVirtChannel ch;
    ch.events = Events(cases[i].events);
    EXPECT_EQ(ch.IsAlternating(), cases[i].expected) << "case " << i;
  }
}

// A gap between Dn and the next Up disappears when it is shorter than connectSpace, by dropping
// both of its edges. Overlaps are joined even with connectSpace 0: of Up 0, Up 5, Dn 10, Dn 15 the
// first Up and the last Dn remain.
TEST(VirtChannel, MergeCloseEvents) {
  struct Case {
    double connect_ns;
    std::vector<Ev> in;
    std::vector<Ev> out;
    bool ok;
  };
  const std::vector<Case> cases = {
      // Gap of 2 ns closed by 5 ns, kept by 1 ns.
      {5, {{0, sbUp}, {10, sbDn}, {12, sbUp}, {20, sbDn}}, {{0, sbUp}, {20, sbDn}}, true},
      {1, {{0, sbUp}, {10, sbDn}, {12, sbUp}, {20, sbDn}},
       {{0, sbUp}, {10, sbDn}, {12, sbUp}, {20, sbDn}}, true},
      // Overlapping pulses (Up Up Dn Dn) become one.
      {0, {{0, sbUp}, {5, sbUp}, {10, sbDn}, {15, sbDn}}, {{0, sbUp}, {15, sbDn}}, true},
      // Three close pulses become one.
      {5, {{0, sbUp}, {10, sbDn}, {12, sbUp}, {20, sbDn}, {22, sbUp}, {30, sbDn}},
       {{0, sbUp}, {30, sbDn}}, true},
      // A pulse left open fails the check afterwards.
      {5, {{0, sbUp}, {10, sbDn}, {30, sbUp}}, {{0, sbUp}, {10, sbDn}, {30, sbUp}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SVirtChannel ch;
    ch.connectSpace = cases[i].connect_ns * ns;
    ch.events = Events(cases[i].in);
    EXPECT_EQ(ch.MergeCloseEvents(), cases[i].ok) << "case " << i;
    // The list is compared for the failing case as well: its gap of 20 ns exceeds 5 ns, so all
    // three events must still be there.
    EXPECT_THAT(ch.events, SameEvents(cases[i].out)) << "case " << i;
  }
}

// In the accepted lists an sbDontCare stands between one level and the next, and the check strips
// these marks along with repeated levels. In the third case Dn at 5 ns comes before the sbDontCare
// at 10 ns, and the list is refused.
TEST(VirtChannel, CheckPotentialEvents) {
  struct Case {
    std::vector<Ev> in;
    bool ok;
    std::vector<Ev> out;  // checked only when ok
  };
  const std::vector<Case> cases = {
      {{}, true, {}},
      {{{0, sbUp}, {10, sbDontCare}, {10, sbDn}, {20, sbDontCare}}, true, {{0, sbUp}, {10, sbDn}}},
      {{{0, sbUp}, {5, sbDn}, {10, sbDontCare}}, false, {}},
      {{{0, sbDontCare}, {10, sbUp}}, false, {}},
      {{{0, sbNoChange}}, false, {}},
      // Repeating the level is removed like a don't-care.
      {{{0, sbUp}, {5, sbDontCare}, {10, sbUp}, {15, sbDontCare}, {20, sbDn}},
       true,
       {{0, sbUp}, {20, sbDn}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SVirtChannel ch;
    ch.mode = vcPotential;
    ch.events = Events(cases[i].in);
    EXPECT_EQ(ch.CheckPotentialEvents(), cases[i].ok) << "case " << i;
    // After a refusal the content of the list is left open, so no caller should rely on it.
    if (cases[i].ok) {
      EXPECT_THAT(ch.events, SameEvents(cases[i].out)) << "case " << i;
    }
  }
}

// The channel the method is called on keeps its events, and the one passed in is changed so that
// it is off during each protecting pulse. A pulse that spans the protecting one is split: 0 to 30
// cut by 10 to 20 becomes 0 to 10 and 20 to 30.
TEST(VirtChannel, CutEventsInsideBlanksTheLinkedChannel) {
  struct Case {
    std::vector<Ev> protect;
    std::vector<Ev> other;
    std::vector<Ev> out;
  };
  const std::vector<Case> cases = {
      // Other is on across the whole protecting pulse: cut a hole.
      {{{10, sbUp}, {20, sbDn}}, {{0, sbUp}, {30, sbDn}},
       {{0, sbUp}, {10, sbDn}, {20, sbUp}, {30, sbDn}}},
      // Other starts inside the protecting pulse: it starts at its end.
      {{{10, sbUp}, {20, sbDn}}, {{15, sbUp}, {30, sbDn}}, {{20, sbUp}, {30, sbDn}}},
      // Other ends inside: it ends at the protecting pulse's begin.
      {{{10, sbUp}, {20, sbDn}}, {{5, sbUp}, {15, sbDn}, {40, sbUp}, {50, sbDn}},
       {{5, sbUp}, {10, sbDn}, {40, sbUp}, {50, sbDn}}},
      // Other is off during the protecting pulse: nothing changes.
      {{{10, sbUp}, {20, sbDn}}, {{30, sbUp}, {40, sbDn}}, {{30, sbUp}, {40, sbDn}}},
      // Two protecting pulses over one long pulse.
      {{{10, sbUp}, {20, sbDn}, {30, sbUp}, {40, sbDn}}, {{0, sbUp}, {50, sbDn}},
       {{0, sbUp}, {10, sbDn}, {20, sbUp}, {30, sbDn}, {40, sbUp}, {50, sbDn}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SVirtChannel protect, other;
    // The flag belongs on the protecting channel; the channel being cut needs none.
    protect.flags = vcProtect;
    protect.events = Events(cases[i].protect);
    other.events = Events(cases[i].other);
    EXPECT_TRUE(protect.CutEventsInside(other));
    EXPECT_THAT(other.events, SameEvents(cases[i].out)) << "case " << i;
  }
}

TEST(VirtChannel, CheckLimits) {
  SVirtChannel ch;
  ch.events = Events({{0, sbUp}, {100, sbDn}, {500, sbUp}, {700, sbDn}});
  // The argument is the period the duty cycle refers to. The pulses last 100 and 200 ns, so the
  // longest is 200 ns and the duty cycle is 300 / 1000 = 30 %.
  EXPECT_TRUE(ch.CheckLimits(1e-6L));
  EXPECT_NEAR(static_cast<double>(ch.longestPulse), 200e-9, 1e-18);
  EXPECT_NEAR(ch.dutyCycle, 30.0, 1e-9);

  ch.maxDutyCycle = 29;
  EXPECT_FALSE(ch.CheckLimits(1e-6L));
  // Lifting the duty cycle limit first makes sure that the next failure comes from the length
  // alone, 200 ns against 150 ns.
  ch.maxDutyCycle = 100;
  ch.maxLength = 150e-9L;
  EXPECT_FALSE(ch.CheckLimits(1e-6L));
  EXPECT_EQ(ch.limitsOk, 0);
}

TEST(VirtChannel, PotentialChannelMustStartWithAnEdge) {
  CaptureLog log;
  SVirtChannel ch;
  ch.events = Events({{0, sbDontCare}, {10, sbUp}});
  // The refusal does not depend on mode, which is left at its default here, and it logs exactly
  // one message.
  EXPECT_FALSE(ch.CheckPotentialEvents());
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].second,
            "First event of potential channel has to be different from sbDontCare or sbNoChange.");
}

TEST(VirtChannel, LimitsReport) {
  SVirtChannel ch;
  ch.path = "1@x@cmd";
  ch.events = Events({{0, sbUp}, {100, sbDn}, {500, sbUp}, {700, sbDn}});
  ch.CheckLimits(1e-6L);
  EXPECT_EQ(ch.GetLimitsReport(), "Channel 1@x@cmd is ok.");
  ch.maxDutyCycle = 25;
  // CheckLimits has to run again after a limit is changed and before the report is read.
  ch.CheckLimits(1e-6L);
  EXPECT_EQ(ch.GetLimitsReport(),
            "Channel 1@x@cmd. Duty cycle (30.0 %) is exceeded the maximum allowed for this "
            "channel (25.0 %). ");
  // The duty cycle of 30 % still exceeds 25 %, yet the report names only the pulse duration, so
  // the length takes precedence when both limits are broken.
  ch.maxLength = 150e-9L;
  ch.CheckLimits(1e-6L);
  EXPECT_EQ(ch.GetLimitsReport(),
            "Channel 1@x@cmd. Pulse duration (200 ns) exceeds the maximum allowed for this "
            "channel (150 ns. ");
}

TEST(VirtChannel, DumpWritesThreePlainLines) {
  SVirtChannel ch;
  ch.path = "1@x@100%s";  // never used as a format
  ch.ParseHardChannels("a@d b@d");
  ch.AddPulse(0, 10 * ns, 0);
  // The cursors decide which item Dump puts in square brackets: event 1 is the Dn edge and hard
  // channel 0 is a@d. With false for both arguments the marks are left out.
  ch.eventCursor = 1;
  ch.hardCursor = 0;
  {
    CaptureLog quiet(2);  // source not enabled at level 0: nothing
    ch.Dump(true, true);
    EXPECT_TRUE(quiet.messages.empty());
  }
  CaptureLog log;
  ch.Dump(true, true);
  ASSERT_EQ(log.messages.size(), 3u);
  EXPECT_EQ(log.messages[0].second, "--  1@x@100%s             -----------------");
  EXPECT_EQ(log.messages[1].second, "2 event(s): (0 s,Up), [10 ns,Dn]");
  EXPECT_EQ(log.messages[2].second, "2 hard channel(s): [a@d], (b@d)");
  for (auto level : log.levels) EXPECT_EQ(level, 0);
  // Clearing the messages makes index 1 the event line of the second dump.
  log.messages.clear();
  ch.Dump(false, false);
  EXPECT_EQ(log.messages[1].second, "2 event(s): (0 s,Up), (10 ns,Dn)");
}

TEST(HardChannel, Parse) {
  SHardChannel h;
  // The part before the at sign is the output, the part after it the device. Parsing only sets
  // names; the indices stay -1 until something else resolves them.
  h.Parse("out1@dev");
  EXPECT_EQ(h.outputName, "out1");
  EXPECT_EQ(h.deviceName, "dev");
  EXPECT_EQ(h.deviceIndex, -1);
  EXPECT_EQ(h.outputIndex, -1);
  EXPECT_FALSE(h.IsResolved());
  h.deviceIndex = 0;
  h.outputIndex = 2;
  EXPECT_TRUE(h.IsResolved());
  // Without an at sign the names stay, the indices do not.
  h.Parse("plain");
  EXPECT_EQ(h.text, "plain");
  EXPECT_EQ(h.outputName, "out1");
  EXPECT_EQ(h.deviceName, "dev");
  EXPECT_FALSE(h.IsResolved());
}

// With square brackets only the list inside them counts, so c@d3 behind the bracket is ignored. A
// channel flagged vcProtect gets no hard channels at all, even though its text contains at signs.
TEST(VirtChannel, ParseHardChannels) {
  struct Case {
    std::string text;
    std::uint8_t flags;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases = {
      {"a@d1 b@d2", 0, {"a", "b"}},
      {"  a@d1   b@d2 ", 0, {"a", "b"}},
      {"", 0, {}},
      {"name [a@d1 b@d2]", 0, {"a", "b"}},
      {"name [a@d1 b@d2] c@d3", 0, {"a", "b"}},
      {"1@x@cmd", vcProtect, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SVirtChannel ch;
    ch.flags = cases[i].flags;
    ch.ParseHardChannels(cases[i].text);
    // The text is kept exactly as given, extra spaces included.
    EXPECT_EQ(ch.hardText, cases[i].text);
    std::vector<std::string> outputs;
    for (const auto& h : ch.hardChannels) outputs.push_back(h.outputName);
    EXPECT_EQ(outputs, cases[i].outputs) << "case " << i;
    // The change marks are expected in every case, including the empty text and the protecting
    // channel.
    EXPECT_TRUE(ch.changes & 0x20);
    EXPECT_EQ(ch.itemChanges.Get(1), 1);
    EXPECT_EQ(ch.itemChanges.Get(7), 1);
  }
}

TEST(VirtChannel, CursorsSkipUnresolvedOutputs) {
  SVirtChannel ch;
  ch.ParseHardChannels("a@d b@d");
  ch.hardChannels[1].deviceIndex = 0;
  ch.hardChannels[1].outputIndex = 1;
  ch.RewindPulses();
  // Rewinding does not search for a usable output: the cursor stands on a@d, which is unresolved,
  // so there is no current pulse. NextPulse then moves to 1, and finally to 2, one past the end.
  EXPECT_EQ(ch.CurrentPulse(), nullptr);
  EXPECT_EQ(ch.NextPulse(), 1u);
  ASSERT_NE(ch.CurrentPulse(), nullptr);
  EXPECT_EQ(ch.CurrentPulse()->outputName, "b");
  EXPECT_EQ(ch.NextPulse(), 2u);
  EXPECT_EQ(ch.CurrentPulse(), nullptr);

  ch.AddPulse(0, 10 * ns, 0);
  ch.RewindEvents();
  ASSERT_NE(ch.CurrentEvent(), nullptr);
  EXPECT_EQ(ch.CurrentEvent()->kind, sbUp);
  ASSERT_NE(ch.NextEvent(), nullptr);
  EXPECT_EQ(ch.CurrentEvent()->kind, sbDn);
  EXPECT_EQ(ch.NextEvent(), nullptr);
}

TEST(VirtChannel, ModeNames) {
  const std::vector<std::string> names = {"exact", "connect", "potential", "up",
                                          "down",  "up_down", "flex_up",   "space"};
  // The position in names is the mode value, so the order of that list matters.
  for (int m = 0; m < 8; ++m) {
    EXPECT_EQ(SVirtChannel::ModeToText(m), names[static_cast<std::size_t>(m)]);
    EXPECT_EQ(SVirtChannel::TextToMode(names[static_cast<std::size_t>(m)]), m);
  }
  EXPECT_EQ(SVirtChannel::ModeToText(8), "unknown");
  // Unknown text falls back to vcExact instead of reporting an error.
  EXPECT_EQ(SVirtChannel::TextToMode("bogus"), vcExact);
}

TEST(VirtChannel, SetStateCountMarksOnlyRealChanges) {
  SVirtChannel ch;
  // A new channel already has no states, so setting 0 must leave the change marks untouched.
  ch.SetStateCount(0);
  EXPECT_EQ(ch.changes, 0u);
  ch.SetStateCount(3);
  EXPECT_EQ(ch.states.size(), 3u);
  EXPECT_EQ(ch.itemChanges.Get(4), 1);
  EXPECT_TRUE(ch.changes & 0x10000);
}
