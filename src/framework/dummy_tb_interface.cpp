/*
 * Answers are worked out during the write, not the read: RawWrite cuts a line at each ';' and
 * passes the pieces to Take, which either stores a value in settings_ or appends an answer, and
 * the joined answers end up in reply_. RawRead then hands reply_ out, in parts if the buffer is
 * small, so a question must be written before its answer can be read. One mutex guards the
 * settings, the pending reply and the last error.
 */
#include "framework/dummy_tb_interface.h"

#include <algorithm>
#include <cstring>

#include "core/ini_file.h"
#include "core/mail_box.h"
#include "core/text_utils.h"

namespace {
constexpr const char* kDummyTbInterfaceSource = "DUMMYTB";
constexpr std::string_view kDummyTbInterfaceBlanks = " \t\r\n";

// The header as it is matched: upper case, without a leading ':'.
std::string HeaderKey(std::string_view header) {
  // " :Freq" and "FREQ" both give "FREQ", so a value set under one spelling is found under the
  // other.
  header = Trim(header, kDummyTbInterfaceBlanks);
  if (!header.empty() && header.front() == ':') header.remove_prefix(1);
  return UpperCase(header);
}
}  // namespace

SDummyTBInterface::SDummyTBInterface() {
  SetName(kTypeName);
  SetLoaded(true);
}

SDummyTBInterface::~SDummyTBInterface() { CloseAllSessions(); }

std::unique_ptr<SInterfaceSession> SDummyTBInterface::CreateSession(std::string_view deviceName,
                                                                    SIniFileEx* ini,
                                                                    int32_t /*number*/) {
  if (!IsLoaded()) return nullptr;
  return std::make_unique<SDummyTBInterfaceSession>(this, 0, deviceName, ini);
}

SDummyTBInterfaceSession::SDummyTBInterfaceSession(SInterface* owner, int32_t number,
                                                   std::string_view deviceName, SIniFileEx* ini)
    : STextBasedInterfaceSession(owner, number, deviceName, ini) {
  // It stands in for the instrument its device's driver drives: the
  // identity names the driver's keyword ("RSSMT" names an SMT), so that a
  // driver that checks the model takes it.
  const std::string keyword = ini ? ini->ReadString(deviceName, "DeviceDLL", "") : std::string();
  // The identity's fields are separated by commas, so a keyword holding one would shift the fields
  // behind it; kIdentity then stays, as it does without a keyword.
  if (!keyword.empty() && keyword.find(',') == std::string::npos)
    identity_ = "Morvask4EPR,Simulated text instrument " + keyword + ",0,1.0";
  SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
  SetOpen(true);
}

SDummyTBInterfaceSession::~SDummyTBInterfaceSession() = default;

bool SDummyTBInterfaceSession::RawWrite(const char* bytes, std::size_t length,
                                        const SWriteOptions& /*options*/) {
  const std::string_view text(bytes, length);
  // Print, not Printf: a command may hold "%".
  SMailBox::Print(ServerLog, kDummyTbInterfaceSource, mlNotice, text);
  std::string replies;
  {
    const std::lock_guard lock(mutex_);
    // A new question replaces an answer nobody read, as on a real bus.
    reply_.clear();
    // "FREQ 5;:freq?" gives the pieces "FREQ 5" and ":freq?", and reply_ becomes "5\n". At the
    // last piece find returns npos, min turns that into the text's size, and start then passes the
    // size and ends the loop.
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find(';', start), text.size());
      Take(text.substr(start, end - start), replies);
      start = end + 1;
    }
    if (!replies.empty()) reply_ = replies + "\n";
  }
  return true;
}

void SDummyTBInterfaceSession::Take(std::string_view command, std::string& replies) {
  command = Trim(command, kDummyTbInterfaceBlanks);
  if (command.empty()) return;
  if (command.back() == '?') {
    const std::string key = HeaderKey(command.substr(0, command.size() - 1));
    std::string answer = "0";
    if (key == "*IDN") {
      answer = identity_;
    } else if (const auto at = settings_.find(key); at != settings_.end()) {
      answer = at->second;
    }
    // Stored values are never empty, so empty replies means that no earlier piece asked anything.
    if (!replies.empty()) replies += ';';
    replies += answer;
    return;
  }
  const std::size_t blank = command.find_first_of(kDummyTbInterfaceBlanks);
  const std::string key = HeaderKey(command.substr(0, blank));
  // Tested before the check for a missing value below, which would drop the bare "*RST".
  if (key == "*RST") {
    settings_.clear();
    return;
  }
  if (blank == std::string_view::npos) return;
  const std::string_view value = Trim(command.substr(blank), kDummyTbInterfaceBlanks);
  if (!value.empty()) settings_[key] = std::string(value);
}

bool SDummyTBInterfaceSession::RawRead(char* buffer, std::size_t& length,
                                       const SReadOptions& /*options*/) {
  const std::lock_guard lock(mutex_);
  // length comes in as the buffer's size and goes out as the count of characters without the
  // terminator. A zero must stop here, because length - 1 below is unsigned and would wrap round.
  if (reply_.empty() || length == 0) {
    lastError_ = kNothingToRead;
    length = 0;
    return false;
  }
  // The rest of a long reply waits for the next read.
  const std::size_t n = std::min(reply_.size(), length - 1);
  std::memcpy(buffer, reply_.data(), n);
  buffer[n] = '\0';
  reply_.erase(0, n);
  length = n;
  return true;
}

std::string SDummyTBInterfaceSession::GetLastErrorText() {
  const std::lock_guard lock(mutex_);
  return lastError_;
}
