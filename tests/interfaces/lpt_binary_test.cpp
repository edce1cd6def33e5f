/*
 * Drives parallel port sessions and checks the port addresses and values they produce. A memory
 * port, installed through a scope object before the module is built, stands in for the hardware in
 * most tests; its registers are preset for reads and its writes are recorded. One test leaves it
 * out and goes through the system's own device path, and the last checks name parsing alone.
 * Masks, keys and open failures are observed through the session, the recorded writes and the
 * captured log.
 */
#include "interfaces/lpt_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ini_file.h"
#include "fakes/memory_port_io.h"
#include "framework/local_ports.h"
#include "test_support.h"

namespace {

using Writes = std::vector<std::pair<uint16_t, uint16_t>>;

class LPTBinaryTest : public ::testing::Test {
protected:
  LPTBinaryTest() : port_(std::make_shared<SMemoryPort>()), scope_(port_), ini_("") {}

  SLPTBinary* Open(const std::string& section) {
    if (!module_) module_ = std::make_unique<SLPTBinaryInterface>(&ini_);
    return dynamic_cast<SLPTBinary*>(module_->NewSession(section, &ini_, 0));
  }
  // Keys are offered by index, so this is a linear search by name; null means the session has no
  // such key.
  const SConfigKey* Key(SLPTBinary* s, const std::string& name) {
    for (std::size_t i = 0; i < s->GetConfigKeyCount(); ++i)
      if (s->GetConfigKey(static_cast<int32_t>(i))->Name == name)
        return s->GetConfigKey(static_cast<int32_t>(i));
    return nullptr;
  }

  // The scope is initialised from the port, so the port has to be declared first. On teardown the
  // module goes before the scope.
  std::shared_ptr<SMemoryPort> port_;
  SMemoryPortScope scope_;
  SIniFileEx ini_;
  std::unique_ptr<SLPTBinaryInterface> module_;
};

TEST_F(LPTBinaryTest, SessionsOnOnePortChangeOnlyTheirLines) {
  ini_.WriteString("Low", "LPTmask", "0f");
  ini_.WriteString("High", "LPTmask", "F0");
  SLPTBinary* low = Open("Low");
  SLPTBinary* high = Open("High");
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  EXPECT_TRUE(low->IsOpen());
  EXPECT_EQ(Key(high, "LPTmask")->Value, "f0");
  low->WriteData(0xFF);
  high->WriteData(0x00);
  // Low drives 0xFF & 0x0F = 0x0F. High then clears its upper four lines, but the byte sent still
  // carries Low's 0x0F, because lines outside a session's mask keep their last value.
  EXPECT_EQ(port_->Values(), (Writes{{0x378, 0x0F}, {0x378, 0x0F}}));
  high->WriteData(0xA5);
  // 0xA5 & 0xF0 = 0xA0, joined with Low's 0x0F, gives 0xAF.
  EXPECT_EQ(port_->Values().back(), (std::pair<uint16_t, uint16_t>{0x378, 0xAF}));
  EXPECT_EQ(module_->GetSessionInfo(0), "");
}

TEST_F(LPTBinaryTest, PortAndAddressKeys) {
  struct Case {
    const char* port;
    const char* address;  // none: not in the section
    const char* stored;
    uint16_t expected;
  };
  // An address that reads as hex, with or without "0x", wins over the one implied by the port, so
  // "lpt2" with "378" uses 0x378. Without one, "lpt2" gives 0x278. Names that do not parse are
  // stored as "lpt1", the blank in "lpt 3" is dropped, and the unreadable "zz" leaves 0x378.
  for (const Case& c : std::vector<Case>{
           {"lpt2", nullptr, "lpt2", 0x278},
           {"lpt2", "378", "lpt2", 0x378},
           {"lpt1", nullptr, "lpt1", 0x378},
           {"lpt10", nullptr, "lpt1", 0x378},
           {"LPT2", nullptr, "lpt1", 0x378},
           {"lpta", nullptr, "lpta", 0x378},
           {"lpt 3", "0x3BC", "lpt3", 0x3bc},
           {"", "zz", "lpt1", 0x378},
       }) {
    SIniFileEx ini("");
    ini.WriteString("Dev", "Port", c.port);
    if (c.address) ini.WriteString("Dev", "Address", c.address);
    SLPTBinaryInterface module(&ini);
    auto* s = dynamic_cast<SLPTBinary*>(module.NewSession("Dev", &ini, 0));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Key(s, "Port")->Value, c.stored) << c.port;
    EXPECT_EQ(module.GetAddress(s->GetPort()), c.expected) << c.port;
    // The rows share one memory port, so the previous row's write has to go before the comparison.
    port_->Clear();
    s->WriteData(1);
    EXPECT_EQ(port_->Values(), (Writes{{c.expected, 1}})) << c.port;
    // For "zz" just the address in effect is checked, not the key's text. Elsewhere the key holds
    // lower-case hex without a prefix, such as "3bc".
    if (!c.address || std::string(c.address) != "zz") {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", c.expected);
      EXPECT_EQ(Key(s, "Address")->Value, hex) << c.port;
    }
  }
}

TEST_F(LPTBinaryTest, MasksAndReads) {
  ini_.WriteString("Dev", "LPTmask", "0f");
  ini_.WriteString("Dev", "STATmask", "ff");
  SLPTBinary* s = Open("Dev");
  ASSERT_NE(s, nullptr);
  // The status mask loses its low three bits: 0xFF becomes 0xF8.
  EXPECT_EQ(Key(s, "STATmask")->Value, "f8");
  EXPECT_EQ(s->GetSTATmask(), 0xF8);
  port_->SetRegister(0x378, 0x5A);
  port_->SetRegister(0x379, 0x7F);
  // Reads are masked too: 0x5A & 0x0F = 0x0A. Status comes from the next address, 0x379, where
  // 0x7F & 0xF8 = 0x78.
  EXPECT_EQ(s->ReadData(), 0x0A);
  EXPECT_EQ(s->ReadStatus(), 0x78);
  // A text that does not read keeps the mask.
  EXPECT_EQ(s->DefineConfigKey("LPTmask", "xyz", {}, true)->Value, "f");
  EXPECT_EQ(s->GetLPTmask(), 0x0F);
  EXPECT_EQ(s->DefineConfigKey("Timeout", "1", {}, true), nullptr);
}

TEST(LPTBinaryPort, WithoutAWriteRoutineWritesNothingAndReadsStillWork) {
  auto port = std::make_shared<SMemoryPort>();
  // Set before the module is built, since the missing routine is reported during construction. The
  // module still counts as loaded.
  port->CanWrite = false;
  SMemoryPortScope scope(port);
  CaptureLog log;
  SIniFileEx ini("");
  SLPTBinaryInterface module(&ini);
  EXPECT_TRUE(module.IsLoaded());
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"GetProcAddress for Oup32 Failed."});
  auto* s = dynamic_cast<SLPTBinary*>(module.NewSession("Dev", &ini, 0));
  ASSERT_NE(s, nullptr);
  s->WriteData(0xFF);
  EXPECT_TRUE(port->Writes().empty());
  port->SetRegister(0x379, 0x80);
  EXPECT_EQ(s->ReadStatus(), 0x80);
}

TEST(LPTBinaryPort, APortThatCannotBeOpenedReportsClosed) {
  auto port = std::make_shared<SMemoryPort>();
  // Refused ports are given by zero-based index, so 1 is "lpt2".
  port->Refused = {1};
  SMemoryPortScope scope(port);
  SIniFileEx ini("");
  ini.WriteString("Dev", "Port", "lpt2");
  SLPTBinaryInterface module(&ini);
  CaptureLog log;
  auto* s = dynamic_cast<SLPTBinary*>(module.NewSession("Dev", &ini, 0));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsOpen());
  EXPECT_EQ(log.Texts(mlError), std::vector<std::string>{"Port lpt2 can not be opened. refused"});
  // The session object exists although its port was refused; writing to it has to leave the port
  // untouched.
  s->WriteData(1);
  EXPECT_TRUE(port->Writes().empty());
}

TEST(LPTBinaryPpdev, WithoutTheDeviceTheSessionIsClosed) {
  // No memory port is installed here, so a computer that has the device could open it and the
  // expected error would not appear.
  if (std::filesystem::exists(LocalPorts().ParPort[0]))
    GTEST_SKIP() << "this computer has a parallel port";
  SIniFileEx ini("");
  SLPTBinaryInterface module(&ini);
  CaptureLog log;
  auto* s = dynamic_cast<SLPTBinary*>(module.NewSession("Dev", &ini, 0));
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsOpen());
  ASSERT_EQ(log.Texts(mlError).size(), 1u);
  // Just the head is compared; the text after the device path is left open.
  EXPECT_EQ(log.Texts(mlError)[0].rfind("Port lpt1 can not be opened. /dev/parport0: ", 0), 0u);
}

TEST(LPTBinaryParsing, PortNames) {
  struct Case {
    const char* text;
    int32_t index;
  };
  // The character after "lpt" is a hex digit counted from one: "lpt9" gives 8, "lpta" and "lptA"
  // give 9. The prefix is case-sensitive, the digit is not. Zero, a sign, no digit or a number too
  // large, as in "lpt10", falls back to index 0.
  for (const Case& c : std::vector<Case>{{"lpt1", 0},
                                         {"lpt2", 1},
                                         {"lpt9", 8},
                                         {"lpta", 9},
                                         {"lptA", 9},
                                         {"lpt10", 0},
                                         {"lpt0", 0},
                                         {"LPT2", 0},
                                         {"lpt", 0},
                                         {"lpt-2", 0},
                                         {"lptfffffffffffff", 0}}) {
    EXPECT_EQ(SLPTBinary::ParsePort(c.text), c.index) << c.text;
  }
}

}  // namespace
