#include "framework/text_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_link.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;

class TextLinkTest : public ScriptedLinkTest {};

// Every way an exchange can fail is one device failure: logged once at
// error level with the command and the reason, kept for the run loop.
TEST_F(TextLinkTest, EveryFailureIsOneDeviceFailureWithCommandAndReason) {
  struct Case {
    const char* name;
    std::function<void(SScript&)> script;
    std::function<bool(STextLink&)> exchange;  // true when it delivered
    const char* reason;                        // empty: no failure
  };
  const std::vector<Case> cases = {
      {"number", [](SScript& s) { s.Reply("V?", "+2.5E-3\r\n"); },
       [](STextLink& l) { return l.QueryNumber("V?") == 0.0025; }, ""},
      {"numbers", [](SScript& s) { s.Reply("V?", "1, -2\n"); },
       [](STextLink& l) {
         return l.QueryNumbers("V?", 2) == std::vector<double>{1, -2};
       },
       ""},
      {"send", [](SScript& s) { s.Accept("GO"); }, [](STextLink& l) { return l.Send("GO"); }, ""},
      {"refused write", [](SScript& s) { s.Refuse("GO"); },
       [](STextLink& l) { return l.Send("GO"); }, "'GO' failed: the write failed"},
      {"no reply", [](SScript& s) { s.Accept("V?"); },
       [](STextLink& l) { return l.QueryNumber("V?").has_value(); },
       "'V?' failed: the exchange failed"},
      {"empty reply", [](SScript& s) { s.Reply("V?", " \r\n"); },
       [](STextLink& l) { return l.Query("V?").has_value(); }, "'V?' failed: no reply in time"},
      {"garbage", [](SScript& s) { s.Reply("V?", "x\x01yz\n"); },
       [](STextLink& l) { return l.QueryNumber("V?").has_value(); },
       "'V?' failed: unreadable reply 'x\\x01yz'"},
      {"too few", [](SScript& s) { s.Reply("V?", "1\n"); },
       [](STextLink& l) { return l.QueryNumbers("V?", 2).has_value(); },
       "'V?' failed: unreadable reply '1'"},
      {"numbers in place", [](SScript& s) { s.Reply("V?", "1, -2\n"); },
       [](STextLink& l) {
         double v[2] = {};
         return l.QueryNumbers("V?", std::span(v)) && v[0] == 1 && v[1] == -2;
       },
       ""},
      {"too few in place", [](SScript& s) { s.Reply("V?", "1\n"); },
       [](STextLink& l) {
         double v[2] = {};
         return l.QueryNumbers("V?", std::span(v));
       },
       "'V?' failed: unreadable reply '1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBus own("SCRIPT", "Dev");
    SScriptedSession* ownSession = own.OpenSession();
    ASSERT_NE(ownSession, nullptr);
    STextLink ownLink(device, ownSession);
    c.script(*own.script);
    log.Clear();
    const bool delivered = c.exchange(ownLink);
    const std::string failure = device.TakeCommandFailure();
    EXPECT_EQ(delivered, std::string(c.reason).empty());
    if (std::string(c.reason).empty())
      EXPECT_EQ(failure, "");
    else
      EXPECT_THAT(failure, HasSubstr(c.reason));
    const auto errors = log.Texts(mlError);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u) << "logged once";
      EXPECT_THAT(errors[0], HasSubstr(c.reason));
    }
  }
}

// The reply buffer is kept between exchanges: nothing of a longer reply
// before shows in a shorter one.
TEST_F(TextLinkTest, AShortReplyAfterALongOneIsOnlyItsOwn) {
  script->Reply("A?", "12345678,9\n");
  script->Reply("B?", "7\n");
  EXPECT_EQ(link.Query("A?"), "12345678,9\n");
  EXPECT_EQ(link.QueryNumber("B?"), 7);
  script->Reply("A?", "12345678,9\n");
  script->Reply("B?", "7\n");
  EXPECT_EQ(link.QueryNumbers("A?", 2), (std::vector<double>{12345678, 9}));
  EXPECT_EQ(link.QueryRaw("B?", 64), "7\n");
}

TEST_F(TextLinkTest, AfterABadReplyTheNextCommandStartsOnAnEmptyInput) {
  script->Reply("A?", "1\n");
  script->Reply("B?", "junk\n");
  script->Reply("C?", "3\n");
  EXPECT_EQ(link.QueryNumber("A?"), 1.0);
  const int afterFirst = script->Flushes();
  EXPECT_EQ(link.QueryNumber("A?"), 1.0);
  EXPECT_EQ(script->Flushes(), afterFirst) << "a good exchange flushes nothing";
  EXPECT_FALSE(link.QueryNumber("B?"));
  EXPECT_EQ(link.QueryNumber("C?"), 3.0);
  EXPECT_EQ(script->Flushes(), afterFirst + 1);
}

// An instrument that stays away fails every command, but the log names each
// reason once: again for another reason, or once what failed went through
// (a refused write with the next write that goes, a failed reply only with
// the next reply: a slow instrument takes its commands and still does not
// answer).
TEST_F(TextLinkTest, AFailureThatRepeatsIsLoggedOnceUntilWhatFailedGoesThrough) {
  script->Refuse("GO");
  script->Accept("SET");
  script->Reply("A?", "1\n");
  script->Reply("B?", "junk\n");
  const auto failedLines = [&] { return log.Texts(mlError).size(); };
  EXPECT_FALSE(link.Send("GO"));
  EXPECT_EQ(failedLines(), 1u);
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("'GO' failed: the write failed"));
  EXPECT_FALSE(link.Send("GO"));
  EXPECT_NE(device.TakeCommandFailure(), "") << "a repeated failure still fails its point";
  EXPECT_EQ(failedLines(), 1u);
  EXPECT_TRUE(link.Send("SET"));
  EXPECT_FALSE(link.Send("GO"));
  EXPECT_EQ(failedLines(), 2u) << "after a write that went";

  EXPECT_FALSE(link.QueryNumber("B?"));
  EXPECT_EQ(failedLines(), 3u) << "another reason";
  EXPECT_TRUE(link.Send("SET"));
  EXPECT_FALSE(link.QueryNumber("B?"));
  EXPECT_EQ(failedLines(), 3u) << "a write that went is no reply";
  EXPECT_FALSE(link.Send("GO"));
  EXPECT_EQ(failedLines(), 3u) << "both reasons are logged in this failure already";
  EXPECT_EQ(link.QueryNumber("A?"), 1.0);
  EXPECT_FALSE(link.QueryNumber("B?"));
  EXPECT_EQ(failedLines(), 4u) << "after a reply";
  device.TakeCommandFailure();
}

// A reply is an identity only when it names the instrument's model (any
// text but numbers when no model is named): a measured value kept across a
// clear is none and fails like a missing reply. A reply that does not read
// puts the replies back in step before the next command, which then gets
// its own reply, not the one the instrument was still making.
TEST_F(TextLinkTest, OnlyTheModelsReplyIsAnIdentityAndAnUnreadableReplyIsPutBackInStep) {
  const std::string identity = "Stanford_Research_Systems,SR830,s/n1,ver1.07";
  link.SetIdentityModels({"SR830", "SR844"});
  EXPECT_TRUE(link.IsIdentity(identity));
  EXPECT_TRUE(link.IsIdentity("stanford_research_systems,sr844,s/n2,ver1"));
  EXPECT_FALSE(link.IsIdentity("7.789439e-04,-6.891514e-04"));
  EXPECT_FALSE(link.IsIdentity("ACME,LIA100,1,1"));
  link.SetIdentityModels({});
  EXPECT_FALSE(link.IsIdentity("4.25,-4.25"));
  EXPECT_FALSE(link.IsIdentity(" 0.25\n"));
  EXPECT_TRUE(link.IsIdentity("4161A"));
  link.SetIdentityModels({"SR830", "SR844"});

  // The script's replies to one command come in turn, the last one staying.
  script->Reply("*IDN?", "7.789439e-04,-6.891514e-04\n");
  script->Reply("*IDN?", identity + "\n");
  script->Reply("X?", identity + "\n");  // a late identity where a value was asked
  script->Reply("X?", "1.5\n");
  EXPECT_FALSE(link.QueryIdentity("*IDN?"));
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("is no identity of the instrument"));
  EXPECT_EQ(link.QueryIdentity("*IDN?"), identity);

  EXPECT_FALSE(link.QueryNumber("X?"));
  device.TakeCommandFailure();
  script->ClearWrites();
  EXPECT_EQ(link.QueryNumber("X?"), 1.5);
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"*IDN?", "X?"}));
}

TEST_F(TextLinkTest, WithoutAnOpenSessionNothingIsSentAndTheConnectionCountsAsLost) {
  STextLink none(device);
  EXPECT_FALSE(none.Send("GO"));
  EXPECT_EQ(device.TakeCommandFailure(), "'GO' failed: the instrument is not connected");
  EXPECT_FALSE(device.IsConnectionLost()) << "no session: nothing that could come back";
}

// A block reaches the bus whole, zero bytes and line ends included, and a
// refused one is a device failure like any other write.
TEST_F(TextLinkTest, ABlockIsWrittenRawBehindItsHeaderAndARefusedOneFails) {
  const std::string data("a\0b\nc", 5);
  script->Accept(std::string("DATA #15") + data);
  EXPECT_TRUE(link.SendBlock("DATA ", data.data(), data.size()));
  EXPECT_EQ(script->Writes().back(), std::string("DATA #15") + data);
  EXPECT_EQ(device.TakeCommandFailure(), "");

  script->Refuse("PATT");
  log.Clear();
  EXPECT_FALSE(link.SendBlock("PATT ", data.data(), data.size()));
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("'PATT ' failed: the write failed"));
  EXPECT_EQ(log.Texts(mlError).size(), 1u);
}

// A trigger written at once keeps the session's line end, and a refused one
// fails like any write.
TEST_F(TextLinkTest, ACommandSentAtOnceKeepsTheSessionsTransforms) {
  session->DefaultWriteOptions()->Flags = STextBasedInterfaceSession::kWriteAddLF;
  session->SetWriteMode(1);
  script->Accept("TRG\n");
  EXPECT_TRUE(link.SendNow("TRG"));
  EXPECT_EQ(script->Writes().back(), "TRG\n");
  script->Refuse("*TRG");
  EXPECT_FALSE(link.SendNow("*TRG"));
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("'*TRG' failed: the write failed"));
}

// A query's command is the bytes of its view: neither what follows it in
// memory nor a cut at a zero byte inside it.
TEST_F(TextLinkTest, AQuerySendsExactlyTheBytesOfItsCommand) {
  const std::string_view longer = "ID?GARBAGE";
  script->Reply("ID?", "7\n");
  EXPECT_EQ(link.QueryNumber(longer.substr(0, 3)), 7.0);
  const std::string zero("A\0B", 3);
  script->Reply(zero, "8\n");
  EXPECT_EQ(link.QueryNumber(zero), 8.0);
  EXPECT_EQ(script->Writes(), (std::vector<std::string>{"ID?", zero}));
  EXPECT_EQ(device.TakeCommandFailure(), "");
}

// A number not known formatted into a command ("nan" as a word, any case
// or sign) is never sent, whatever way the command goes; it is told once,
// at notice level, and fails like a refused write. A word that only holds
// those letters goes out.
TEST_F(TextLinkTest, ACommandWithANumberNotKnownIsNeverSent) {
  script->AcceptOthers();
  struct Case {
    std::string command;
    std::function<bool(STextLink&, const std::string&)> exchange;
    bool sent;
  };
  const auto send = [](STextLink& l, const std::string& c) { return l.Send(c); };
  const auto now = [](STextLink& l, const std::string& c) { return l.SendNow(c); };
  const auto query = [](STextLink& l, const std::string& c) { return l.Query(c).has_value(); };
  const auto block = [](STextLink& l, const std::string& c) { return l.SendBlock(c, "x", 1); };
  const std::vector<Case> cases = {
      {"TR 0,nan", send, false},        {"FREQ -nan", send, false},  {"POW NAN DBM", now, false},
      {"LEV +NaN;OUT 1", query, false}, {"DATA nan,", block, false}, {"nan", send, false},
      {"UNIT NANO", send, true},        {"FINAN 1", send, true},     {"TR 0,50", send, true},
      {"SNAN 2", send, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    script->ClearWrites();
    log.Clear();
    const uint64_t failures = link.Failures();
    c.exchange(link, c.command);
    if (c.sent) {
      EXPECT_FALSE(script->Writes().empty());
      EXPECT_EQ(link.Failures(), failures);
      continue;
    }
    EXPECT_TRUE(script->Writes().empty()) << ::testing::PrintToString(script->Writes());
    EXPECT_FALSE(c.exchange(link, c.command));
    EXPECT_TRUE(script->Writes().empty());
    EXPECT_EQ(link.Failures(), failures + 2);
    EXPECT_EQ(log.Texts(mlNotice),
              std::vector<std::string>{"'" + c.command +
                                       "' is not sent: a value in it is not known; set it or "
                                       "read it first."});
  }
}

TEST(TextLinkNumbers, ReadAndWrittenWithoutTheLocale) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"1.5", 1.5}, {" -2e-3 \r\n", -0.002},
      {"+7", 7},    {"0", 0},
      {"1,5", {}},  {"1.5V", {}},
      {"", {}},     {"+-1", {}},
      {"nan", {}},  {"inf", {}},
      {"0x10", {}}, {"1e999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(STextLink::ParseNumber(c.text), c.value);
  }
  EXPECT_EQ(STextLink::ParseNumbers("1,2,3", 0), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(STextLink::ParseNumbers("1;2", 2, ';'), (std::vector<double>{1, 2}));
  EXPECT_FALSE(STextLink::ParseNumbers("1,,2", 0));
  EXPECT_FALSE(STextLink::ParseNumbers("1,2,3", 2));
  // In place: exactly as many numbers as there is room for, else nothing changes.
  double two[2] = {-1, -1};
  EXPECT_FALSE(STextLink::ParseNumbers("1,2,3", std::span(two)));
  EXPECT_FALSE(STextLink::ParseNumbers("1", std::span(two)));
  EXPECT_FALSE(STextLink::ParseNumbers("1,x", std::span(two)));
  EXPECT_THAT(two, ::testing::ElementsAre(-1, -1));
  EXPECT_TRUE(STextLink::ParseNumbers(" 1 ,+2e1\r\n", std::span(two)));
  EXPECT_THAT(two, ::testing::ElementsAre(1, 20));
  for (double v : {0.1, -360.0, 45.5, 1e-12, 3e9})
    EXPECT_EQ(STextLink::ParseNumber(STextLink::FormatNumber(v)), v);
  EXPECT_EQ(STextLink::FormatNumber(45.5), "45.5");
}

// A point's reply is read in place: every separator splits, blanks around a
// number go, and a reply that does not give exactly the room's count of
// numbers changes none of them.
TEST(TextLinkNumbers, InPlaceReadsExactlyTheRoomsCount) {
  std::string twenty;
  std::vector<double> oneToTwenty;
  for (int i = 1; i <= 20; ++i) {
    twenty += (i > 1 ? "," : "") + std::to_string(i);
    oneToTwenty.push_back(i);
  }
  struct Case {
    std::string_view text;
    char separator;
    std::size_t room;
    std::vector<double> read;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"1,2", ',', 2, {1, 2}},
      {"\t+5\n", ',', 1, {5}},
      {"1;2", ';', 2, {1, 2}},
      {"1 2", ' ', 2, {1, 2}},
      {"1 2 ", ' ', 2, {}},  // the blank after the last number splits too
      {"1,2,", ',', 2, {}},
      {",1,2", ',', 2, {}},
      {"1,+-2", ',', 2, {}},
      {"1,2", ',', 3, {}},
      {"", ',', 1, {}},
      {std::string_view(), ',', 1, {}},
      {twenty, ',', 20, oneToTwenty},  // more than the reader keeps on its stack
      {twenty, ',', 19, {}},
      // Read in one walk: blanks may stand on either side of a separator,
      // anything else after a number refuses the reply.
      {" 1 , -2.5e-3 \r\n", ',', 2, {1, -2.5e-3}},
      {"+1;+2", ';', 2, {1, 2}},
      {"1 x,2", ',', 2, {}},
      {"1,2 x", ',', 2, {}},
      {"1,2;", ',', 2, {}},
      {"1,inf", ',', 2, {}},
      {"1,nan(1)", ',', 2, {}},
      {"1,(2)", ',', 2, {}},
      // A separator that a number can hold splits the reply first.
      {"1.2", '.', 2, {1, 2}},
      {"1e2", 'e', 2, {1, 2}},
      {"3-4", '-', 2, {3, 4}},
      {"1.5e2", '.', 2, {1, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.room));
    std::vector<double> values(c.room, -1.0);
    const bool ok = STextLink::ParseNumbers(c.text, std::span(values), c.separator);
    EXPECT_EQ(ok, !c.read.empty());
    EXPECT_EQ(values, ok ? c.read : std::vector<double>(c.room, -1.0));
  }
}

// A reply quoted in a log line keeps that line one record of text.
TEST(TextLinkQuoted, AReplyIsQuotedAsOneLineCutShort) {
  struct Case {
    std::string reply, quoted;
  };
  const std::vector<Case> cases = {
      {"1.5\r\n", "'1.5'"},
      {" \t1,2\n", "'1,2'"},
      {"1\n2", "'1\\n2'"},
      {"a\rb\tc", "'a\\rb\\tc'"},
      {std::string("\x01\x7F\xFF\0z", 5), "'\\x01\\x7F\\xFF\\x00z'"},
      {"C:\\x", "'C:\\x5Cx'"},
      {std::string(40, '7'), "'" + std::string(40, '7') + "'"},
      {std::string(41, '7'), "'" + std::string(40, '7') + "...'"},
      {"", "''"},
  };
  for (const Case& c : cases) EXPECT_EQ(STextLink::Quoted(c.reply), c.quoted) << c.reply;
}

TEST(TextLinkNumbers, ACommandPatternTakesItsValuesInTurn) {
  EXPECT_EQ(STextLink::Fill("TR 1,{};BC {}\n", {"50", "2"}), "TR 1,50;BC 2\n");
  EXPECT_EQ(STextLink::Fill("DT{},{},{}", {"2", "1", "1e-06"}), "DT2,1,1e-06");
  EXPECT_EQ(STextLink::Fill("CL\n", {}), "CL\n");
  EXPECT_EQ(STextLink::Fill("OA {},{}", {"4"}), "OA 4,") << "a slot without a value stays empty";
  EXPECT_EQ(STextLink::Fill("SS", {"x"}), "SS") << "a value without a slot is dropped";
  EXPECT_EQ(STextLink::Fill("{}{}", {"{}", "a"}), "{}a") << "a value is never read as a slot";
}

}  // namespace

namespace {

TEST_F(TextLinkTest, ReadingsSentUnaskedAndAnInstrumentsOwnReader) {
  script->Reply("ARM", "1.5,2\n");
  ASSERT_TRUE(link.Send("ARM"));
  EXPECT_EQ(link.Read("ARM"), "1.5,2\n");
  EXPECT_EQ(device.TakeCommandFailure(), "");
  // Nothing came: the point fails with the instrument's own words.
  EXPECT_FALSE(link.Read("ARM", "No answer."));
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("'ARM' failed: No answer."));
  const auto volts = [](std::string_view reply) -> std::optional<double> {
    if (reply.size() < 2 || reply.substr(reply.size() - 2) != " V") return std::nullopt;
    return STextLink::ParseNumber(reply.substr(0, reply.size() - 2));
  };
  script->Reply("U?", "2.5 V");
  script->Reply("U?", "2.5 A");
  EXPECT_EQ(link.QueryNumber("U?", volts), 2.5);
  EXPECT_FALSE(link.QueryNumber("U?", volts));
  EXPECT_THAT(device.TakeCommandFailure(), HasSubstr("'U?' failed: unreadable reply '2.5 A'"));
}

}  // namespace
