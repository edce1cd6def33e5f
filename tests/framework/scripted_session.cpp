/*
 * Plays an instrument for tests: a script holds the expected commands with their replies, and
 * sessions answer from it instead of a real connection. A write goes through the script, which
 * records it and either refuses it or hands back a reply; the session keeps that reply until a
 * read or flush takes it. All sessions made by one interface share its script. Script and session
 * each have a mutex, and neither is held while the other is taken.
 */
#include "framework/scripted_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Makes control bytes and bytes from 0x7F up readable in messages: a tab becomes "\x09", while a
// line end becomes "\n" in two visible characters.
std::string VisibleText(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as more than two hex
    // digits.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// SScript

void SScript::Reply(std::string command, std::string reply) {
  std::lock_guard lock(mutex_);
  table_[std::move(command)].emplace_back(std::move(reply));
}

// An entry without a value means that the command is taken but leaves nothing to read.
void SScript::Accept(std::string command) {
  std::lock_guard lock(mutex_);
  table_[std::move(command)].emplace_back(std::nullopt);
}

std::vector<std::string> SScript::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::string> SScript::Unscripted() const {
  std::lock_guard lock(mutex_);
  return unscripted_;
}

// Only the records go; queued replies, refused prefixes and the accept-others setting stay in
// force.
void SScript::ClearWrites() {
  std::lock_guard lock(mutex_);
  writes_.clear();
  unscripted_.clear();
}

void SScript::AcceptOthers() {
  std::lock_guard lock(mutex_);
  acceptOthers_ = true;
}

void SScript::Refuse(std::string prefix) {
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(prefix));
}

// Refused prefixes are checked first, so they win over a scripted reply and over accepting others.
// A scripted entry comes next, and accepting others covers only what has no entry.
bool SScript::Take(std::string_view command, std::optional<std::string>& reply) {
  std::lock_guard lock(mutex_);
  // Recorded before any decision, so refused commands are listed among the writes too.
  writes_.emplace_back(command);
  for (const std::string& prefix : refused_) {
    if (command.substr(0, prefix.size()) == prefix) {
      unscripted_.emplace_back(command);
      return false;
    }
  }
  const auto it = table_.find(command);
  if ((it == table_.end() || it->second.empty()) && acceptOthers_) {
    reply.reset();
    return true;
  }
  if (it == table_.end() || it->second.empty()) {
    unscripted_.emplace_back(command);
    return false;
  }
  // The reply is copied because the last one of a queue stays and answers every later send. With
  // "a" and "b" queued, the sends get "a", "b", "b" and so on.
  reply = it->second.front();
  if (it->second.size() > 1) {
    it->second.pop_front();
    frontTaken_.erase(it->first);  // the next reply is not taken yet
  } else {
    frontTaken_.insert(it->first);
  }
  return true;
}

// A command is listed when replies still wait behind the front one or when the front one was never
// given out. With two replies queued and one send, the second has moved to the front untaken, so
// the command is listed once.
std::vector<std::string> SScript::Unused() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> unused;
  for (const auto& [command, replies] : table_)
    if (replies.size() > 1 || !frontTaken_.contains(command)) unused.push_back(command);
  return unused;
}

// ---------------------------------------------------------------------------
// SScriptedSession

SScriptedSession::SScriptedSession(SInterface* owner, int32_t number, std::string_view deviceName,
                                   SIniFileEx* ini, std::shared_ptr<SScript> script)
    : STextBasedInterfaceSession(owner, number, deviceName, ini), script_(std::move(script)) {
  SetDefaultOptions(NewWriteOptions(false), NewReadOptions(false));
  if (ini) {
    const std::string section(deviceName);
    ReadConfigKey(ini, section, "TextWriteProc", "", false);
    ReadConfigKey(ini, section, "TextReadProc", "", false);
  }
  // There is no connection to set up, so the session counts as open from the start.
  SetOpen(true);
}

SScriptedSession::~SScriptedSession() = default;

bool SScriptedSession::Send(std::string command) {
  std::optional<std::string> reply;
  const bool known = script_->Take(command, reply);
  std::lock_guard lock(mutex_);
  if (!known) {
    lastError_ = "Unscripted command: " + VisibleText(command);
    return false;  // like a bus: a reply still waiting stays
  }
  // An accepted command replaces whatever was waiting: an unread older reply is lost, and a
  // command without a reply leaves nothing to read.
  pending_ = std::move(reply);
  return true;
}

bool SScriptedSession::RawWrite(const char* bytes, std::size_t length,
                                const SWriteOptions& /*options*/) {
  return Send(std::string(bytes, length));
}

// On entry the length is the buffer's size, on return the number of bytes copied without the
// terminator. A 10-byte reply read into 8 bytes gives 7 and a terminator, and the other 3 are
// dropped.
bool SScriptedSession::RawRead(char* buffer, std::size_t& length, const SReadOptions& /*options*/) {
  std::lock_guard lock(mutex_);
  // A length of 0 has to be turned away here, because the subtraction below would wrap round to a
  // huge size.
  if (!pending_ || length == 0) {
    lastError_ = "No reply pending";
    length = 0;
    return false;
  }
  const std::size_t n = std::min(pending_->size(), length - 1);
  std::memcpy(buffer, pending_->data(), n);
  buffer[n] = '\0';
  length = n;
  pending_.reset();
  return true;
}

void SScriptedSession::FlushInput() {
  {
    // The inner block releases the session's lock before the script takes its own.
    std::lock_guard lock(mutex_);
    pending_.reset();
  }
  script_->NoteFlush();
}

int SScript::Flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void SScript::NoteFlush() {
  std::lock_guard lock(mutex_);
  ++flushes_;
}

std::string SScriptedSession::GetLastErrorText() {
  std::lock_guard lock(mutex_);
  return lastError_;
}

// Header and data are joined into one command, so the script must hold the two together as one
// text. A null part is left out.
bool SScriptedSession::WriteBinary(const void* header, std::size_t headerLength, const void* data,
                                   std::size_t dataLength) {
  std::string bytes;
  if (header) bytes.assign(static_cast<const char*>(header), headerLength);
  if (data) bytes.append(static_cast<const char*>(data), dataLength);
  return Send(std::move(bytes));
}

// Unlike the text read, this adds no terminator and keeps what did not fit. A 10-byte reply read
// with a count of 4 arrives as 4, 4 and 2 bytes.
bool SScriptedSession::ReadBinary(void* buffer, std::size_t& count, int32_t /*timeoutMs*/) {
  std::lock_guard lock(mutex_);
  if (!pending_) {
    lastError_ = "No reply pending";
    count = 0;
    return false;
  }
  const std::size_t n = std::min(pending_->size(), count);
  std::memcpy(buffer, pending_->data(), n);
  count = n;
  pending_->erase(0, n);  // a reply may be read in parts
  // Once everything is read the reply is gone, so a further read fails instead of succeeding with
  // 0 bytes.
  if (pending_->empty()) pending_.reset();
  return true;
}

// ---------------------------------------------------------------------------
// SScriptedInterface

SScriptedInterface::SScriptedInterface(std::string typeName, std::shared_ptr<SScript> script)
    : script_(std::move(script)) {
  SetName(std::move(typeName));
  SetLoaded(true);
}

// Sessions are closed here while the interface that owns them still exists.
SScriptedInterface::~SScriptedInterface() { CloseAllSessions(); }

std::unique_ptr<SInterfaceSession> SScriptedInterface::CreateSession(std::string_view deviceName,
                                                                     SIniFileEx* ini,
                                                                     int32_t number) {
  return std::make_unique<SScriptedSession>(this, number, deviceName, ini, script_);
}

// The creator keeps its own name and a share of the script, so it can be called more than once and
// each interface it makes follows the same script.
SInterfaceCreator ScriptedInterfaceCreator(std::string typeName, std::shared_ptr<SScript> script) {
  return [typeName = std::move(typeName), script = std::move(script)](SIniFileEx*) {
    return std::make_unique<SScriptedInterface>(typeName, script);
  };
}

// The caller gets the same script the registry's creator holds, so replies added after a session
// is open still take effect.
std::shared_ptr<SScript> UseScriptedInterface(SDeviceInterface& registry, std::string typeName) {
  auto script = std::make_shared<SScript>();
  registry.SetTestInterfaceType(typeName, ScriptedInterfaceCreator(typeName, script));
  return script;
}
