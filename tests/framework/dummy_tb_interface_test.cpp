// The simulated text bus: what its instrument answers, and that a read
// without a question still fails.
#include "framework/dummy_tb_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Exchange {
  std::string write;  // empty: a read only
  std::string reply;  // what the read gets; "!" for a failed read
};

TEST(DummyTB, TheSimulatedInstrumentRemembersWhatWasSetAndAnswersQueries) {
  CaptureLog log;
  SDummyTBInterface bus;
  auto session = bus.CreateSession("Generator", nullptr, 3);
  auto& text = dynamic_cast<STextBasedInterfaceSession&>(*session);
  const std::vector<Exchange> cases = {
      {"*IDN?", std::string(SDummyTBInterfaceSession::kIdentity) + "\n"},
      {"", "!"},  // the answer was read: nothing waits
      {":FREQ:CW?", "0\n"},
      {":FREQ:CW 9.5 GHz", "!"},
      {"freq:cw?", "9.5 GHz\n"},
      {":POW -10;:OUTP:STAT ON", "!"},
      {":POW?; :outp:stat?\r\n", "-10;ON\n"},
      {"*RST", "!"},
      {":POW?", "0\n"},
      // An answer nobody read goes with the next command.
      {"*IDN?", ""},
      {"*CLS", "!"},
      {"100%?", "0\n"},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.write);
    if (!c.write.empty()) {
      ASSERT_TRUE(text.WriteString(c.write.c_str()));
    }
    if (c.reply.empty()) continue;
    char buffer[128];
    std::size_t length = sizeof buffer;
    const bool ok = text.Read(buffer, length);
    if (c.reply == "!") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(text.GetLastErrorText(), SDummyTBInterfaceSession::kNothingToRead);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(std::string(buffer, length), c.reply);
    }
  }
  // Every written text is logged as it stands, "%" included.
  const auto texts = log.Texts(mlNotice);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "100%?"), texts.end());
}

TEST(DummyTB, ALongReplyComesInPiecesAndAQueryReadsItWhole) {
  SDummyTBInterface bus;
  auto session = bus.CreateSession("Generator", nullptr, 0);
  auto& text = dynamic_cast<STextBasedInterfaceSession&>(*session);
  ASSERT_TRUE(text.WriteString("*IDN?"));
  char small[9];
  std::size_t length = sizeof small;
  ASSERT_TRUE(text.Read(small, length));
  EXPECT_EQ(std::string(small, length), "Morvask4");
  length = sizeof small;
  ASSERT_TRUE(text.Read(small, length));
  EXPECT_EQ(std::string(small, length), "EPR,Simu");
  EXPECT_EQ(text.QueryString("*IDN?"), std::string(SDummyTBInterfaceSession::kIdentity) + "\n");
}

}  // namespace
