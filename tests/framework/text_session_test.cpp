/*
 * Runs a text session against a scripted bus: a test scripts replies or accepted commands, sends
 * through the session, then compares what the bus recorded with what the session returned. Words
 * in the TextWriteProc and TextReadProc keys become flag bits in the session's default options,
 * and those bits decide how bytes are changed on the way out and back. A command must be scripted
 * before it is sent, because an unscripted one fails at the write. The tests at the end turn to
 * the script itself: the order of its replies and the ones left over.
 */
#include "framework/text_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "core/ini_file.h"
#include "framework/scripted_bus.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

using Session = STextBasedInterfaceSession;

class TextSessionTest : public ::testing::Test, protected ScriptedBus {
protected:
  TextSessionTest() : ScriptedBus("SCRIPT", "Dev") {}

  // The session is opened here and not in the constructor because a fatal assertion needs a
  // function that returns void. When it fails, the test body does not run, so the tests may use
  // session_ without checking it.
  void SetUp() override {
    session_ = OpenSession();
    ASSERT_NE(session_, nullptr);
  }

  // Borrowed from the bus; the fixture never deletes it.
  SScriptedSession* session_ = nullptr;
};

// The stored column is what the key keeps after parsing: the words taken up to the first one that
// is not accepted. "LF,TOOLONGWORD,CR" is kept as "LF", and the CR behind the long word has no
// effect either. When both case words are given, lower case wins, so "MiX" goes out as "mix".
TEST_F(TextSessionTest, WriteProcedureTransformsTheCommand) {
  struct Case {
    const char* proc;
    const char* command;
    const char* sent;
    const char* stored;
    uint8_t flags;
  };
  // Each case writes its command's first three bytes.
  const Case cases[] = {
      {"aA,LF", "*idn?", "*ID\n", "aA,LF", Session::kWriteUpperCase | Session::kWriteAddLF},
      {"CR,LF", "X", "X\n\r", "CR,LF",
       Session::kWriteAddLF | Session::kWriteAddCR},         // LF always first
      {"aA, LF", "x", "X", "aA", Session::kWriteUpperCase},  // " LF" is no word
      {"  Aa,aA", "MiX", "mix", "Aa,aA", Session::kWriteLowerCase | Session::kWriteUpperCase},
      {"LF,TOOLONGWORD,CR", "a", "a\n", "LF", Session::kWriteAddLF},  // a long token ends the list
      {"LF", "a\0b", "a\n", "LF", Session::kWriteAddLF},              // a transform stops at a zero
  };
  // All cases redefine the same key on one session, so the flags must be replaced each time: the
  // upper-case bit of the first case would otherwise still show in the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    SConfigKey* key = session_->DefineConfigKey("TextWriteProc", c.proc, "", false);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value, c.stored);
    EXPECT_EQ(key->Help, "Comma-separated\naA,Aa,CR,LF");
    EXPECT_EQ(session_->DefaultWriteOptions()->Flags, c.flags);
    // The record is emptied so that ElementsAre sees this case's write alone.
    script->ClearWrites();
    // The count of 3 cuts the command before the line end is added: "*idn?" goes out as "*ID\n".
    session_->Write(c.command, 3);
    EXPECT_THAT(script->Writes(), ElementsAre(c.sent));
  }
  session_->DefineConfigKey("TextWriteProc", "aA,LF", "", false);
  script->ClearWrites();
  // WriteString takes the length from the text itself, so all five characters go out, unlike the
  // counted write above.
  session_->WriteString("*idn?");
  EXPECT_THAT(script->Writes(), ElementsAre("*IDN?\n"));
  // With flags 0 the bytes go out as given, zero bytes included.
  session_->DefineConfigKey("TextWriteProc", "", "", false);
  script->ClearWrites();
  session_->Write("a\0b", 3);
  // The expected string needs its explicit length; built from the pointer alone it would end at
  // the zero byte and hold only "a".
  EXPECT_THAT(script->Writes(), ElementsAre(std::string("a\0b", 3)));
}

// Transformed commands of every length go out whole, at the edge of the
// room kept on the stack for them too.
TEST_F(TextSessionTest, ATransformedCommandOfAnyLengthGoesOutWhole) {
  // Two line-end bytes are added to each command, so lengths 253 to 256 send 255 to 258 bytes.
  // Length 0 sends the line end alone.
  session_->DefineConfigKey("TextWriteProc", "aA,LF,CR", "", false);
  for (const std::size_t length : {0, 1, 253, 254, 255, 256, 1000}) {
    SCOPED_TRACE(length);
    const std::string command(length, 'q');
    const std::string sent = std::string(length, 'Q') + "\n\r";
    // Scripted before the write, since a command the script does not know makes WriteString return
    // false.
    script->Accept(sent);
    script->ClearWrites();
    EXPECT_TRUE(session_->WriteString(command.c_str()));
    EXPECT_THAT(script->Writes(), ElementsAre(sent));
  }
  // Without a case change the bytes are copied as they are.
  session_->DefineConfigKey("TextWriteProc", "LF", "", false);
  // 302 bytes of mixed case: any case change would show in the last two letters, and a cut at the
  // length of a short buffer would lose them.
  const std::string mixed = std::string(300, 'a') + "Bc";
  script->Accept(mixed + "\n");
  script->ClearWrites();
  EXPECT_TRUE(session_->Write(mixed.data(), mixed.size()));
  EXPECT_THAT(script->Writes(), ElementsAre(mixed + "\n"));
}

// Blanks and line ends are stripped from the end together, whatever the order of the words: with
// "A_,LFCR" the reply " 12.5  \r\n" becomes " 12.5", although A_ is named first and the blanks
// stand in front of the line end. Two rules differ from the write procedure: a blank before a word
// is skipped, so "_A, A_" keeps both words, and upper case wins over lower case.
TEST_F(TextSessionTest, ReadProcedureStripsWhatItNames) {
  struct Case {
    const char* proc;
    const char* reply;
    const char* read;
    const char* stored;
  };
  const Case cases[] = {
      {"A_,LFCR", " 12.5  \r\n", " 12.5", "A_,LFCR"},
      {"_A", " 12.5  \r\n", "12.5  \r\n", "_A"},
      {"_A, A_", "\t\r x \t", "x", "_A,A_"},  // blanks skipped before every token
      {"LFCR", "ok \n", "ok ", "LFCR"},       // a blank before the line end stays
      {"A_,LFCR", "ok \r \n", "ok", "A_,LFCR"},
      {"aA,Aa", "MiX", "MIX", "aA,Aa"},  // upper case wins
      {"Aa", "MiX", "mix", "Aa"},
      {"_A,A_,LFCR", " \r\n ", "", "_A,A_,LFCR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    // The key is named with a trailing 1 here and without it in other tests; both names set the
    // read flags.
    SConfigKey* key = session_->DefineConfigKey("TextReadProc1", c.proc, "", false);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Value, c.stored);
    // The reply is made part of the command so that each reply has its own script entry. Replies
    // scripted for one command queue up, and an answer left from an earlier case could be taken
    // instead.
    const std::string command = std::string("Q ") + c.reply;
    script->Reply(command, c.reply);
    EXPECT_EQ(session_->QueryString(command.c_str()), c.read);
  }
}

// A text reply ends at its first zero byte, wherever it stands: short
// replies, replies of whole and broken eight-byte steps, a zero at the end of
// a step and in the last, overlapping one.
TEST_F(TextSessionTest, ATextReplyEndsAtItsFirstZeroByte) {
  // A_ turns on the handling of text replies. The letters hold no blanks, so whatever is missing
  // from a result was cut at the zero byte and not by the trimming.
  ASSERT_NE(session_->DefineConfigKey("TextReadProc1", "A_", "", false), nullptr);
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const std::size_t length : {1, 5, 7, 8, 9, 15, 16, 17, 24, 25}) {
    // The loop includes zero == length, where no byte is replaced and the whole reply must come
    // back. With length 9 and zero 8 the zero is the last byte and "ABCDEFGH" is expected.
    for (std::size_t zero = 0; zero <= length; ++zero) {
      std::string reply = letters.substr(0, length);
      if (zero < length) reply[zero] = '\0';
      SCOPED_TRACE(std::to_string(length) + " bytes, zero at " + std::to_string(zero));
      // Length and position both go into the command, as in "Z9,8", so no two rounds share a
      // script entry.
      const std::string command = "Z" + std::to_string(length) + "," + std::to_string(zero);
      script->Reply(command, reply);
      EXPECT_EQ(session_->QueryString(command.c_str()), letters.substr(0, zero));
    }
  }
}

TEST_F(TextSessionTest, ReadProcedureKeepsTheBusSessionsFlagBits) {
  // 0x100 stands for a bit that the read procedure does not own. Defining the key may change only
  // the bits of its own words and must leave this one set.
  session_->DefaultReadOptions()->Flags = 0x100;
  session_->DefineConfigKey("TextReadProc", "_A", "", false);
  EXPECT_EQ(session_->DefaultReadOptions()->Flags, 0x100 | Session::kReadTrimLeading);
}

TEST_F(TextSessionTest, OtherKeysAreNotDefined) {
  // A key the session does not know gives null and leaves no entry behind, so the count stays 0.
  EXPECT_EQ(session_->DefineConfigKey("Port", "5025", "", false), nullptr);
  EXPECT_EQ(session_->GetConfigKeyCount(), 0u);
}

TEST_F(TextSessionTest, KeysComeFromTheDevicesSection) {
  SIniFileEx keys((TestScratchDir() / "dev.cfg").string());
  // The section carries the name the session is opened with below. That name is the only link
  // between the two.
  keys.LoadFromText("[Dev2]\nTextWriteProc = aA,LF\nTextReadProc = A_\n");
  auto* session =
      dynamic_cast<SScriptedSession*>(registry->OpenSession("SCRIPT", "Dev2", &keys, 0));
  ASSERT_NE(session, nullptr);
  // Only the upper-cased command with its line feed is scripted, so the write of "*rst" succeeds
  // only if the section's TextWriteProc was applied.
  script->Accept("*RST\n");
  EXPECT_TRUE(session->WriteString("*rst"));
  EXPECT_EQ(session->DefaultReadOptions()->Flags, Session::kReadTrimTrailingBlanks);
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit, so "12abc" gives 12. Without any digit, as in "-" or an empty reply, the caller's default
// comes back.
TEST_F(TextSessionTest, QueryIntReadsALeadingDecimalOrGivesTheDefault) {
  struct Case {
    const char* reply;
    int32_t expected;
  };
  // Numbers outside 32 bits are held at the nearest limit and do not wrap. The lower limit is
  // written as a subtraction because 2147483648 does not fit an int.
  const Case cases[] = {
      {"+42", 42},
      {"  -7 V", -7},
      {"12abc", 12},
      {"ERR", -1},
      {"", -1},
      {"-", -1},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string command = std::string("N? ") + c.reply;
    script->Reply(command, c.reply);
    EXPECT_EQ(session_->QueryInt(command.c_str(), -1), c.expected);
  }
  // Accept lets the write succeed but queues no reply, so the failure comes from the read.
  script->Accept("SILENT");
  EXPECT_EQ(session_->QueryInt("SILENT", -1), -1);   // the read fails
  // A default other than -1 shows that the value comes from this call's argument.
  EXPECT_EQ(session_->QueryInt("UNKNOWN", -5), -5);  // the write fails
}

TEST_F(TextSessionTest, FailedWriteReadsNothing) {
  script->Reply("A?", "1");
  // Filled beforehand so that a write into the buffer would show. After a failed write both the
  // buffer and the length must be as the caller left them.
  char buffer[16] = "untouched";
  std::size_t length = sizeof buffer;
  EXPECT_FALSE(session_->Query("B?", buffer, length));
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_EQ(session_->GetLastErrorText(), "Unscripted command: B?");
  EXPECT_THAT(script->Unscripted(), ElementsAre("B?"));

  // The reply of A? is not read by a later query either.
  session_->WriteString("A?");
  // The reply to A? is pending at this point. Since the write of B? fails, the query must stop
  // before its read; the next line then finds "1" still waiting.
  EXPECT_EQ(session_->QueryString("B?"), "");
  EXPECT_EQ(session_->ReadString(), "1");
  EXPECT_EQ(session_->ReadString(), "");
  EXPECT_EQ(session_->GetLastErrorText(), "No reply pending");
}

TEST_F(TextSessionTest, QueryCutsTheReplyToTheBuffer) {
  script->Reply("ID?", "ABCDEFGHIJ");
  char buffer[5];
  // The length goes in as the buffer's capacity and comes back as the number of characters without
  // the closing zero: 5 bytes of room give "ABCD" and 4.
  std::size_t length = sizeof buffer;
  EXPECT_TRUE(session_->Query("ID?", buffer, length));
  EXPECT_EQ(length, 4u);
  EXPECT_STREQ(buffer, "ABCD");

  // QueryString has no buffer from the caller, so this size limits it, again with one byte kept
  // for the zero: 4 gives "ABC". The rest of the reply cut above does not turn up in this query.
  session_->SetReadBufferSize(4);
  EXPECT_EQ(session_->QueryString("ID?"), "ABC");
  // With a capacity of 0 there is no room even for the closing zero, so the read must fail.
  std::size_t none = 0;
  EXPECT_FALSE(session_->Read(buffer, none));
}

TEST_F(TextSessionTest, BinaryRepliesKeepEveryByte) {
  // The length is given because the frame holds zero bytes, the last of them at its end.
  const std::string frame("\x01\x00\x02\x00", 4);
  script->Reply("CURVE?", frame);
  char buffer[16];
  std::size_t length = sizeof buffer;
  ASSERT_TRUE(session_->Query("CURVE?", buffer, length));
  EXPECT_EQ(std::string(buffer, length), frame);

  const std::string header("\xAA\x00", 2);
  // The script knows header and text as one command of four bytes, so WriteBinary must send its
  // two parts joined in a single write.
  script->Reply(header + "GO", std::string("\x10\x00\x20\x00\x30\x00", 6));
  EXPECT_TRUE(session_->WriteBinary(header.data(), header.size(), "GO", 2));
  unsigned char data[4];
  // The count is capacity on the way in and bytes read on the way out, so it is set again before
  // the next read. The six-byte reply comes as 4 and then 2, and a third read finds nothing and
  // fails.
  std::size_t count = 4;
  ASSERT_TRUE(session_->ReadBinary(data, count, SInterfaceSession::kDefaultTimeout));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(data[2], 0x20);
  count = 4;
  ASSERT_TRUE(session_->ReadBinary(data, count,
                                   SInterfaceSession::kDefaultTimeout));  // the rest of the reply
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(data[0], 0x30);
  EXPECT_FALSE(session_->ReadBinary(data, count, SInterfaceSession::kDefaultTimeout));
}

TEST_F(TextSessionTest, FormattedWriteIsCutToItsBuffer) {
  // The formatted text would be 40 characters. A size of 16 includes the closing zero, so 15 are
  // sent and the write still succeeds.
  script->Accept("0123456789ABCDE");
  EXPECT_TRUE(session_->WriteFormatted(nullptr, 16, "%s%s", "0123456789ABCDEFGHIJ",
                                       "KLMNOPQRSTUVWXYZ0123"));
  script->Accept("FREQ 10.5 MHZ");
  EXPECT_TRUE(session_->WriteFormatted(nullptr, 64, "FREQ %.1f %s", 10.5, "MHZ"));
  EXPECT_THAT(script->Writes(), ElementsAre("0123456789ABCDE", "FREQ 10.5 MHZ"));
}

TEST_F(TextSessionTest, OptionRecordsCopyTheDefaultsOnRequest) {
  session_->DefineConfigKey("TextWriteProc", "LF", "", false);
  session_->SetWriteMode(3);
  // 0 is chosen because a new record starts with 1, so a copied value can be told from an
  // untouched one.
  session_->SetWriteOption(0);
  session_->SetReadMode(2);
  session_->SetReadOption(7);
  session_->SetReadBufferSize(64);
  auto w = session_->NewWriteOptions(true);
  auto fresh = session_->NewWriteOptions(false);
  auto r = session_->NewReadOptions(true);
  EXPECT_EQ(w->Flags, Session::kWriteAddLF);
  EXPECT_EQ(w->Mode, 3);
  EXPECT_EQ(w->Option, 0);
  EXPECT_EQ(fresh->Flags, 0);
  EXPECT_EQ(fresh->Option, 1);
  EXPECT_EQ(r->Mode, 2);
  EXPECT_EQ(r->Option, 7);
  EXPECT_EQ(r->BufferSize, 64);

  // Options given to a write replace the defaults.
  script->Accept("raw");
  // The fresh record has no flags, so "raw" goes out without the line feed that the defaults would
  // add. The script accepts nothing longer.
  EXPECT_TRUE(session_->WriteString("raw", fresh.get()));
}

// A window that records what a session echoes into it.
class RecordingWindow : public SCommandWindow {
public:
  explicit RecordingWindow(std::vector<std::string>& log) : log_(log) {}
  // The prefix tells text from binary writes; the other methods use prefixes of their own, so one
  // list shows the kind and order of every call.
  void LogWrite(const char* b, std::size_t n, bool binary) override {
    log_.push_back(std::string(binary ? "wb:" : "w:") + std::string(b, n));
  }
  void LogRead(const char* b, std::size_t n, bool) override {
    log_.push_back("r:" + std::string(b, n));
  }
  void LogError(std::string_view text) override { log_.push_back("e:" + std::string(text)); }
  void SetWriteOptions(uint8_t flags) override { log_.push_back("wo:" + std::to_string(flags)); }
  void SetReadOptions(int32_t flags) override { log_.push_back("ro:" + std::to_string(flags)); }
  void Show() override { log_.push_back("show"); }

private:
  // Held by reference, so the list must outlive the window.
  std::vector<std::string>& log_;
};

TEST_F(TextSessionTest, CommandWindowEchoesExchangesAndErrors) {
  EXPECT_EQ(session_->OpenCommandWindow(nullptr), nullptr);  // no user interface: no window

  std::vector<std::string> log;
  // The factory is static and serves every session, and this lambda refers to a local list. It
  // must therefore be removed before the test ends.
  Session::SetCommandWindowFactory(
      [&log](void*, Session&) { return std::make_unique<RecordingWindow>(log); });
  session_->DefineConfigKey("TextWriteProc", "LF", "", false);
  SCommandWindow* window = session_->OpenCommandWindow(nullptr);
  // Removed before the assertion below, which could leave the function early with the factory
  // still set. The window already made is not affected.
  Session::SetCommandWindowFactory(nullptr);
  ASSERT_NE(window, nullptr);
  // A second open makes no new window but sends the options and the show again, which is why those
  // three entries stand twice in the expected log.
  EXPECT_EQ(session_->OpenCommandWindow(nullptr), window);

  script->Reply("V?\n", "5");
  EXPECT_EQ(session_->QueryInt("V?", 0), 5);
  EXPECT_FALSE(session_->WriteString("bad"));
  session_->DefineConfigKey("TextReadProc", "A_", "", false);
  // A command is echoed as sent, with its line feed, and before its outcome is known: "w:bad\n"
  // comes ahead of the error. In the error text the line feed is shown as a backslash and an n.
  // The closing "ro:2" comes from defining the read key while the window is open.
  EXPECT_THAT(log, ElementsAre("wo:1", "ro:0", "show", "wo:1", "ro:0", "show", "w:V?\n", "r:5",
                               "w:bad\n", "e:Unscripted command: bad\\n", "ro:2"));
  // Closed while the list it writes to still exists; the session outlives this function's locals.
  session_->CloseCommandWindow();
  EXPECT_EQ(session_->GetCommandWindow(), nullptr);
}

}  // namespace

namespace {

TEST_F(TextSessionTest, ScriptAnswersInTurnAndRepeatsItsLastReply) {
  script->Reply("STATE?", "BUSY");
  script->Reply("STATE?", "READY");
  EXPECT_EQ(session_->QueryString("STATE?"), "BUSY");
  EXPECT_EQ(session_->QueryString("STATE?"), "READY");
  // The last reply stays in place once the queue is down to it, so a polling loop can ask any
  // number of times.
  EXPECT_EQ(session_->QueryString("STATE?"), "READY");
  EXPECT_EQ(script->Writes().size(), 3u);
}

TEST_F(TextSessionTest, AScriptNamesTheRepliesNoWriteTook) {
  script->Reply("STATE?", "BUSY");
  script->Reply("STATE?", "READY");
  script->Reply("ID?", "X");
  script->Accept("CLR");
  // Each command is named once, however many replies it still has, and the names come in
  // alphabetical order and not as scripted.
  EXPECT_EQ(script->Unused(), (std::vector<std::string>{"CLR", "ID?", "STATE?"}));
  EXPECT_EQ(session_->QueryString("STATE?"), "BUSY");
  EXPECT_TRUE(session_->WriteString("CLR"));
  // READY is still queued behind BUSY; ID? was never asked.
  EXPECT_EQ(script->Unused(), (std::vector<std::string>{"ID?", "STATE?"}));
  EXPECT_EQ(session_->QueryString("STATE?"), "READY");
  EXPECT_EQ(session_->QueryString("ID?"), "X");
  EXPECT_TRUE(script->Unused().empty());
}

// A bus that opted in checks its script when it goes: a reply no write took
// fails the test, a reply taken does not.
TEST(ScriptedBusCheck, AnOptedInBusNamesTheRepliesNoWriteTookWhenItGoes) {
  // The bus lives inside the statement so that its destructor runs there, where the macro catches
  // the failure. The macro wants exactly one failure containing the given text, and only ID? is
  // named because STATE? was asked.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedBus bus("SCRIPT", "Dev");
        bus.ExpectEveryReplyUsedAtTheEnd();
        bus.script->Reply("ID?", "X");
        bus.script->Reply("STATE?", "READY");
        EXPECT_EQ(bus.OpenSession()->QueryString("STATE?"), "READY");
      },
      "scripted but never used: { \"ID?\" }");
  // This bus goes at the end of the test, outside the macro, so a failure raised by its check
  // would fail the test itself.
  ScriptedBus used("SCRIPT", "Dev");
  used.ExpectEveryReplyUsedAtTheEnd();
  used.script->Reply("ID?", "X");
  EXPECT_EQ(used.OpenSession()->QueryString("ID?"), "X");
}

}  // namespace
