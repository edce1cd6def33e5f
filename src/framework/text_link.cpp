#include "framework/text_link.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/mail_box.h"
#include "core/text_utils.h"
#include "framework/device.h"
#include "framework/device_prop.h"
#include "framework/ieee488_block.h"
#include "framework/text_session.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

constexpr bool IsLinkBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One number filling [first, last) but for the blanks around it: a "+"
// before it is allowed, nothing else; read in place, it runs for every value
// of every point.
bool ReadLinkNumber(const char* first, const char* last, double& value) {
  while (first < last && IsLinkBlank(*first)) ++first;
  while (last > first && IsLinkBlank(last[-1])) --last;
  if (first < last && *first == '+') {
    ++first;
    if (first < last && *first == '-') return false;
  }
  double read = 0;
  const auto [stop, ec] = std::from_chars(first, last, read);
  if (ec != std::errc() || stop != last || !std::isfinite(read)) return false;
  value = read;
  return true;
}

// A separator no number can hold and no trimming takes: a number is read up
// to it without finding it first.
constexpr bool EndsLinkNumber(char c) {
  const bool alphanumeric =
      (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return !alphanumeric && !IsLinkBlank(c) && c != '.' && c != '+' && c != '-' && c != '(' &&
         c != ')' && c != '_';
}

// The same for every byte, looked up once a reply.
constexpr auto kEndsLinkNumber = [] {
  std::array<bool, 256> ends{};
  for (std::size_t c = 0; c < ends.size(); ++c) ends[c] = EndsLinkNumber(static_cast<char>(c));
  return ends;
}();

// The number at the start of [first, last) as ReadLinkNumber takes it, and
// where the blanks after it end; none when there is no number.
const char* ReadLinkNumberAt(const char* first, const char* last, double& value) {
  while (first < last && IsLinkBlank(*first)) ++first;
  if (first < last && *first == '+') {
    ++first;
    if (first < last && *first == '-') return nullptr;
  }
  const auto [stop, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || !std::isfinite(value)) return nullptr;
  const char* after = stop;
  while (after < last && IsLinkBlank(*after)) ++after;
  return after;
}

// Kept per thread between exchanges, so that a point's query allocates
// nothing; a link may be used from the device's and a control's thread. The
// usual reply's room is a plain array: it needs no set-up check at each use.
thread_local char linkReplyRoom[STextLink::kReplyBufferSize];

// Beyond kReplyBufferSize; freed after use.
std::vector<char>& LargeReplyBuffer() {
  thread_local std::vector<char> large;
  return large;
}

char* ReplyRoom(std::size_t size) {
  if (size <= STextLink::kReplyBufferSize) return linkReplyRoom;
  std::vector<char>& large = LargeReplyBuffer();
  if (large.size() < size) large.resize(size);
  return large.data();
}

// A raw reply copied out of the exchange buffer; a large buffer is freed.
std::optional<std::string> Owned(std::optional<std::string_view> reply, std::size_t bufferSize) {
  std::optional<std::string> text;
  if (reply) text.emplace(*reply);
  if (bufferSize > STextLink::kReplyBufferSize) std::vector<char>().swap(LargeReplyBuffer());
  return text;
}

}  // namespace

namespace link_failure {

// Out of line, with its texts: the usual exchange's frame holds none.
__attribute__((noinline)) void ExchangeFailed(STextLink& link, STextBasedInterfaceSession& session,
                                              std::string_view command, bool send,
                                              std::string_view silence) {
  const std::string why = session.GetLastErrorText();
  if (!session.IsOpen()) link.Device().MarkConnectionLost();
  if (send) {
    link.Fail(command, why.empty() ? "the exchange failed" : "the exchange failed: " + why);
  } else {
    link.Fail(command,
              why.empty() ? std::string(silence) : std::string(silence) + " (" + why + ")");
  }
}

__attribute__((noinline)) void Unreadable(STextLink& link, std::string_view command,
                                          std::string_view reply) {
  link.FailUnreadable(command, "unreadable reply " + STextLink::Quoted(reply));
}

}  // namespace link_failure

std::string STextLink::Escaped(std::string_view reply, std::size_t most) {
  reply = Trim(reply, kBlanks);
  std::string text;
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : reply.substr(0, most)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F || c == '\\') {
      // A log record is one line of text: no byte of a reply may end it.
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    } else {
      text += c;
    }
  }
  if (reply.size() > most) text += "...";
  return text;
}

std::string STextLink::Quoted(std::string_view reply) { return "'" + Escaped(reply) + "'"; }

STextLink::STextLink(SDevice& device, STextBasedInterfaceSession* session)
    : device_(device), session_(session) {
  device_.WatchReplies(this);
}

STextLink::~STextLink() { device_.ForgetReplies(this); }

void STextLink::Disconnect() {
  if (STextBasedInterfaceSession* session = session_.load()) session->Disconnect();
  flushDue_.store(true);
}

void STextLink::SetResync(std::string query, std::string reply) {
  const std::lock_guard lock(resyncMutex_);
  resyncQuery_ = std::move(query);
  resyncReply_ = std::move(reply);
  refusedIdentity_.clear();
}

bool STextLink::Resync(STextBasedInterfaceSession& session, std::string_view command) {
  std::string query;
  std::string expected;
  {
    const std::lock_guard lock(resyncMutex_);
    query = resyncQuery_;
    expected = resyncReply_;
  }
  bool inStep = query.empty() || expected.empty();
  std::string other;  // an identity of another instrument that answered
  // One whole wait an outage: an instrument that stays silent costs one
  // time-out a command after that.
  const int most = resyncGaveUp_.load() ? 1 : kResyncReads;
  // What came back at all: nothing is no answer, not replies out of step.
  bool written = inStep, answered = false;
  if (!inStep && (written = session.Write(query.data(), query.size()))) {
    char reply[256];
    for (int reads = 0; reads < most && !inStep && !SSessionStop::Raised(); ++reads) {
      std::size_t length = sizeof reply;
      if (!session.Read(reply, length)) {
        if (!session.IsOpen()) break;
        continue;
      }
      const std::string_view got =
          Trim(std::string_view(reply, std::min(length, sizeof reply)), kBlanks);
      answered = answered || !got.empty();
      // Another identity answers the query too: the instrument may have
      // come back as another unit of its model.
      inStep = got == expected || (IsIdentity(got) && TakeNewIdentity(query, expected, got));
      if (!inStep && (IsIdentity(got) || NamesAnInstrument(got))) {
        other = got;
        break;
      }
    }
  }
  resyncGaveUp_.store(!inStep && other.empty());
  if (inStep) {
    resyncDue_.store(false);
    // Its own identity answered: it is the instrument configured.
    if (!query.empty() && !expected.empty()) identityRefused_.store(false);
    return true;
  }
  if (!session.IsOpen()) device_.MarkConnectionLost();
  resyncDue_.store(true);
  // It answers, in step, as another instrument: not out of step.
  if (!other.empty()) {
    RefuseOtherModel(command, expected, other);
    return false;
  }
  if (!written) {
    const std::string why = session.GetLastErrorText();
    Report(command, why.empty() ? "the write failed" : "the write failed: " + why, kFailedWrite);
  } else if (!answered) {
    Report(command, kNoReplyInTime, kFailedReply);
  } else {
    Report(command, "the replies are out of step with the commands", kFailedReply);
  }
  resyncDue_.store(true);
  return false;
}

void STextLink::SetIdentityModels(std::vector<std::string> models) {
  const std::lock_guard lock(modelsMutex_);
  models_ = std::move(models);
}

namespace {

// An identity is named whole (an IEEE 488.2 one runs past a reply's 40 bytes).
constexpr std::size_t kQuotedIdentityLength = 120;
std::string QuotedIdentity(std::string_view identity) {
  return "'" + STextLink::Escaped(identity, kQuotedIdentityLength) + "'";
}

bool LinkContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

bool STextLink::IsIdentity(std::string_view reply) const {
  reply = Trim(reply, kBlanks);
  // A measured value kept across a clear is no identity.
  if (reply.empty() || ParseNumbers(reply, 0) || ParseNumbers(reply, 0, ';')) return false;
  const std::lock_guard lock(modelsMutex_);
  if (models_.empty()) return true;
  return std::any_of(models_.begin(), models_.end(),
                     [&](const std::string& model) { return LinkContainsNoCase(reply, model); });
}

bool STextLink::IsWellFormedIdentity(std::string_view reply) {
  reply = Trim(reply, kBlanks);
  if (reply.empty() || ParseNumbers(reply, 0)) return false;
  constexpr std::size_t kIdentityFields = 4;
  std::size_t fields = 1;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= reply.size(); ++i) {
    if (i < reply.size() && (reply[i] < 0x20 || reply[i] > 0x7E)) return false;
    if (i < reply.size() && reply[i] != ',') continue;
    // The maker and the model say who answers.
    if (fields <= 2 && Trim(reply.substr(start, i - start), kBlanks).empty()) return false;
    if (i < reply.size()) ++fields;
    start = i + 1;
  }
  return fields == kIdentityFields;
}

bool STextLink::NamesAnInstrument(std::string_view reply) {
  if (IsWellFormedIdentity(reply)) return true;
  reply = Trim(reply, kBlanks);
  if (reply.empty() || ParseNumbers(reply, 0) || ParseNumbers(reply, 0, ';')) return false;
  bool letter = false;
  for (const char c : reply) {
    if (c < 0x20 || c > 0x7E) return false;
    letter = letter || std::isalpha(static_cast<unsigned char>(c));
  }
  return letter;
}

std::string STextLink::ModelOf(std::string_view identity) const {
  {
    const std::lock_guard lock(modelsMutex_);
    for (const std::string& model : models_)
      if (LinkContainsNoCase(identity, model)) return model;
    if (!models_.empty()) return {};
  }
  // IEEE 488.2: maker, model, serial number, firmware.
  const std::size_t maker = identity.find(',');
  if (maker == std::string_view::npos) return std::string(Trim(identity, kBlanks));
  const std::size_t model = identity.find(',', maker + 1);
  // The maker as the instrument spells it now: "ROHDE-SCHWARZ" is "Rohde&Schwarz".
  std::string text;
  for (const char c : identity.substr(0, model))
    if (std::isalnum(static_cast<unsigned char>(c)))
      text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool STextLink::TakeNewIdentity(std::string_view query, const std::string& known,
                                std::string_view reply) {
  const std::string model = ModelOf(reply);
  if (!known.empty() && (model.empty() || model != ModelOf(known))) return false;
  if (!known.empty())
    SMailBox::Print(ServerLog, device_.GetName(), mlNotice,
                    "The instrument answers as " + QuotedIdentity(reply) + " now, not as " +
                        QuotedIdentity(known) + "; it is taken as the same model.");
  const std::lock_guard lock(resyncMutex_);
  resyncQuery_ = query;
  resyncReply_ = reply;
  refusedIdentity_.clear();
  return true;
}

std::string STextLink::ModelsNamed() const {
  const std::lock_guard lock(modelsMutex_);
  std::string text;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (i > 0) text += i + 1 == models_.size() ? " or " : ", ";
    text += models_[i];
  }
  return text;
}

void STextLink::RefuseOtherModel(std::string_view query, const std::string& known,
                                 std::string_view reply) {
  bool told = false;
  {
    const std::lock_guard lock(resyncMutex_);
    told = refusedIdentity_ == reply;
    refusedIdentity_ = reply;
  }
  device_.NoteOtherModel(Escaped(reply, kQuotedIdentityLength));
  otherModel_.store(true);
  identityRefused_.store(true);
  // At error level: the default report level shows it.
  if (!told) {
    const std::string named = known.empty() ? ModelsNamed() : QuotedIdentity(known);
    SMailBox::Print(ServerLog, device_.GetName(), mlError,
                    "The instrument answers as " + QuotedIdentity(reply) + ", another model than " +
                        (named.empty() ? "its own" : named) +
                        (known.empty() ? "; it is not used until it answers as its model."
                                       : "; it is not used until the configuration is loaded "
                                         "again."));
  }
  Report(query, "the instrument answers as another model", kFailedReply, false);
}

std::optional<std::string> STextLink::QueryIdentity(std::string_view query) {
  {
    const std::lock_guard lock(resyncMutex_);
    identityQuery_ = query;
  }
  // Until this reply reads as the model's, nothing else goes out.
  otherModel_.store(false);
  identityRefused_.store(true);
  const std::optional<std::string> reply = Query(query);
  if (!reply) return std::nullopt;
  const std::string identity(Trim(*reply, kBlanks));
  device_.NoteOtherModel({});
  if (!IsIdentity(identity) && NamesAnInstrument(identity)) {
    // It answered this query: the replies are in step.
    RefuseOtherModel(query, {}, identity);
    return std::nullopt;
  }
  if (!IsIdentity(identity)) {
    // A reply of before, still queued: the replies are put in step first.
    FailUnreadable(query, "the reply " + Quoted(identity) + " is no identity of the instrument");
    return std::nullopt;
  }
  std::string known;
  {
    const std::lock_guard lock(resyncMutex_);
    known = resyncQuery_ == query ? resyncReply_ : std::string();
  }
  if (identity != known && !TakeNewIdentity(query, known, identity)) {
    RefuseOtherModel(query, known, identity);
    return std::nullopt;
  }
  identityRefused_.store(false);
  return identity;
}

bool STextLink::RefuseUnidentified(std::string_view command) {
  {
    const std::lock_guard lock(resyncMutex_);
    if (command == identityQuery_) return false;
  }
  failures_.fetch_add(1);
  device_.ReportDeviceFailure(command,
                              otherModel_.load() ? "the instrument answers as another model"
                                                 : "the instrument has not told what it is",
                              false);
  return true;
}

void STextLink::FailUnreadable(std::string_view command, std::string_view reason) {
  // The reply may belong to an earlier query: the next command waits until
  // replies are in step.
  resyncDue_.store(true);
  Report(command, reason, kFailedReply);
}

void STextLink::SetSession(STextBasedInterfaceSession* session) {
  session_.store(session);
  identityRefused_.store(false);
  otherModel_.store(false);
  flushDue_.store(true);
  resyncDue_.store(false);
  resyncGaveUp_.store(false);
  failing_.store(kNotFailing);
  const std::lock_guard lock(reasonMutex_);
  notSentTold_.clear();
}

STextBasedInterfaceSession* STextLink::Release() {
  STextBasedInterfaceSession* session = session_.exchange(nullptr);
  flushDue_.store(true);
  return session;
}

bool STextLink::IsOpen() const {
  STextBasedInterfaceSession* session = session_.load();
  return session && session->IsOpen();
}

bool STextLink::Reopen() {
  STextBasedInterfaceSession* session = session_.load();
  if (!session) return false;
  session->Reopen();
  flushDue_.store(true);
  // A resync due stays due: an instrument reopened after a failure may
  // still be sending what it was asked before, and its opening's identity
  // must be its own.
  // Still away: the outage goes on, and its lines are not told again.
  if (!session->IsOpen()) return false;
  failing_.store(kNotFailing);
  return true;
}

void STextLink::Fail(std::string_view command, std::string_view reason) {
  Report(command, reason, kFailedReply);
}

void STextLink::Report(std::string_view command, std::string_view reason, int kind, bool log) {
  flushDue_.store(true);
  failures_.fetch_add(1);
  bool repeated = false;
  {
    const std::lock_guard lock(reasonMutex_);
    const int failing = failing_.load();
    if (failing == kNotFailing) loggedReasons_.clear();
    repeated =
        std::find(loggedReasons_.begin(), loggedReasons_.end(), reason) != loggedReasons_.end();
    if (!repeated && loggedReasons_.size() < kMostReasons) loggedReasons_.emplace_back(reason);
    failing_.store(std::max(failing, kind));
  }
  failureLogged_.store(!repeated && !SSessionStop::Raised(), std::memory_order_relaxed);
  device_.ReportDeviceFailure(command, reason, log && !repeated);
}

void STextLink::Answered(int kind) {
  const int failing = failing_.load(std::memory_order_relaxed);
  if (failing != kNotFailing && failing <= kind) failing_.store(kNotFailing);
}

namespace {

constexpr bool IsLinkWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A number not known, formatted into a command: "nan" as a word of its own
// (any case, any sign), as to_chars and printf write it.
bool HoldsNotKnownNumber(std::string_view command) {
  for (std::size_t at = command.find_first_of("nN"); at != std::string_view::npos;
       at = command.find_first_of("nN", at + 1)) {
    if (at + 3 > command.size() || (at > 0 && IsLinkWordChar(command[at - 1]))) continue;
    const auto lower = [&](std::size_t i) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(command[at + i])));
    };
    if (lower(1) == 'a' && lower(2) == 'n' &&
        (at + 3 == command.size() || !IsLinkWordChar(command[at + 3])))
      return true;
  }
  return false;
}

}  // namespace

bool STextLink::RefuseNotKnown(std::string_view command) {
  if (!HoldsNotKnownNumber(command)) return false;
  std::vector<std::string> names;
  for (int32_t index = 0; index < device_.GetPropCount(); ++index)
    if (const SDeviceProp* prop = device_.GetProperty(index); prop && std::isnan(prop->GetValue()))
      names.push_back(prop->GetName());
  std::string why;
  if (names.empty()) {
    why = "a value in it is not known";
  } else if (names.size() == 1) {
    why = names.front() + " is not known";
  } else {
    why = "one of " + names.front();
    for (std::size_t i = 1; i < names.size(); ++i) why += ", " + names[i];
    why += " is not known";
  }
  const std::string text = Quoted(command) + " is not sent: " + why + "; set it or read it first.";
  failures_.fetch_add(1);
  bool told = false;
  {
    const std::lock_guard lock(reasonMutex_);
    told = std::find(notSentTold_.begin(), notSentTold_.end(), text) != notSentTold_.end();
    if (!told) notSentTold_.push_back(text);
  }
  if (!told) SMailBox::Print(ServerLog, device_.GetName(), mlNotice, text);
  return true;
}

STextBasedInterfaceSession* STextLink::Ready(std::string_view command) {
  // Never send a value nobody chose: the set stays refused, nothing stored.
  if (RefuseNotKnown(command)) return nullptr;
  STextBasedInterfaceSession* session = session_.load();
  if (!session || !session->IsOpen()) {
    if (session) device_.MarkConnectionLost();
    Fail(command, "the instrument is not connected");
    return nullptr;
  }
  // An instrument that went away may have come back at its power-on
  // settings: nothing is asked of it but by the reopen that sets it again.
  if (device_.IsConnectionLost()) {
    Fail(command, "the instrument is not connected");
    return nullptr;
  }
  // An instrument not known to be the one configured is only asked what it is.
  if (identityRefused_.load() && RefuseUnidentified(command)) return nullptr;
  // Read first: the usual query finds no flush due and writes nothing shared.
  if (flushDue_.load() && flushDue_.exchange(false)) session->FlushInput();
  if (resyncDue_.load() && !Resync(*session, command)) return nullptr;
  return session;
}

bool STextLink::Written(STextBasedInterfaceSession& session, std::string_view command,
                        bool written) {
  if (written) {
    Answered(kFailedWrite);
    return true;
  }
  const std::string why = session.GetLastErrorText();
  if (!session.IsOpen()) device_.MarkConnectionLost();
  Report(command, why.empty() ? "the write failed" : "the write failed: " + why, kFailedWrite);
  return false;
}

bool STextLink::Send(std::string_view command) { return WriteWith(command, command, false); }

bool STextLink::SendRaw(std::string_view what, std::string_view bytes) {
  return WriteWith(what, bytes, true);
}

bool STextLink::WriteWith(std::string_view what, std::string_view bytes, bool raw) {
  STextBasedInterfaceSession* const session = Ready(what);
  if (!session) return false;
  std::unique_ptr<STextBasedInterfaceSession::SWriteOptions> options;
  if (raw) {
    options = session->NewWriteOptions(true);
    options->Flags = 0;
  }
  return Written(*session, what, session->Write(bytes.data(), bytes.size(), options.get()));
}

bool STextLink::SendNow(std::string_view command) {
  STextBasedInterfaceSession* const session = Ready(command);
  if (!session) return false;
  // A fresh record of the bus's own kind carries none of its configured pauses.
  const std::unique_ptr<STextBasedInterfaceSession::SWriteOptions> options =
      session->NewWriteOptions(false);
  if (const auto* defaults = session->DefaultWriteOptions()) {
    options->Flags = defaults->Flags;
    options->Option = defaults->Option;
  }
  options->Mode = 0;
  return Written(*session, command, session->Write(command.data(), command.size(), options.get()));
}

bool STextLink::SendBlock(std::string_view command, const void* data, std::size_t length) {
  STextBasedInterfaceSession* const session = Ready(command);
  if (!session) return false;
  const std::string header = std::string(command) + DefiniteBlockHeader(length);
  return Written(*session, command,
                 session->WriteBinary(header.data(), header.size(), data, length));
}

std::optional<std::string> STextLink::Read(std::string_view what, std::string_view silence) {
  const std::optional<std::string_view> reply =
      Exchange(what, false, kReplyBufferSize, false, silence);
  if (!reply) return std::nullopt;
  Answered(kFailedReply);
  return std::string(*reply);
}

std::optional<std::string> STextLink::Query(std::string_view command) {
  const std::optional<std::string_view> reply = Exchange(command, true, kReplyBufferSize, false);
  if (!reply) return std::nullopt;
  Answered(kFailedReply);
  return std::string(*reply);
}

std::optional<std::string> STextLink::QueryRaw(std::string_view command, std::size_t bufferSize) {
  std::optional<std::string> reply = Owned(Exchange(command, true, bufferSize, true), bufferSize);
  if (reply) Answered(kFailedReply);
  return reply;
}

std::optional<std::string> STextLink::ReadRaw(std::string_view what, std::size_t bufferSize) {
  std::optional<std::string> reply = Owned(Exchange(what, false, bufferSize, true), bufferSize);
  if (reply) Answered(kFailedReply);
  return reply;
}

std::optional<std::string_view> STextLink::Exchange(std::string_view command, bool send,
                                                    std::size_t bufferSize, bool raw,
                                                    std::string_view silence) {
  STextBasedInterfaceSession* const session = Ready(command);
  if (!session) return std::nullopt;
  std::unique_ptr<STextBasedInterfaceSession::SReadOptions> options;
  if (raw) {
    options = session->NewReadOptions(true);
    options->Flags = 0;
  }
  bufferSize = std::max<std::size_t>(bufferSize, 2);
  char* const buffer = ReplyRoom(bufferSize);
  std::size_t length = bufferSize;
  // A query is one locked transaction of the session: no other thread's
  // command comes between this command and its reply.
  bool ok = false;
  if (send) {
    ok = session->Query(command, buffer, length, nullptr, options.get());
  } else {
    ok = session->Read(buffer, length, options.get());
  }
  if (!ok) {
    // The reply may still come: the next command waits until replies are in step.
    resyncDue_.store(true);
    link_failure::ExchangeFailed(*this, *session, command, send, silence);
    return std::nullopt;
  }
  const std::string_view reply(buffer, std::min(length, bufferSize));
  if (!reply.empty()) device_.NoteAnswered();
  // Blanks alone are no reply: finding one byte that is not blank tells.
  if (raw ? reply.empty() : std::all_of(reply.begin(), reply.end(), IsLinkBlank)) {
    resyncDue_.store(true);
    Fail(command, silence);
    return std::nullopt;
  }
  return reply;
}

std::optional<double> STextLink::QueryNumber(std::string_view command) {
  return QueryNumber(command, &STextLink::ParseNumber);
}

std::optional<double> STextLink::QueryNumber(std::string_view command, const SNumberReader& read) {
  const std::optional<std::string_view> reply = Exchange(command, true, kReplyBufferSize, false);
  if (!reply) return std::nullopt;
  const std::optional<double> value = read(*reply);
  if (!value) {
    link_failure::Unreadable(*this, command, *reply);
    return value;
  }
  Answered(kFailedReply);
  return value;
}

std::optional<std::vector<double>> STextLink::QueryNumbers(std::string_view command,
                                                           std::size_t count, char separator) {
  const std::optional<std::string_view> reply = Exchange(command, true, kReplyBufferSize, false);
  if (!reply) return std::nullopt;
  auto values = ParseNumbers(*reply, count, separator);
  if (!values) {
    link_failure::Unreadable(*this, command, *reply);
    return values;
  }
  Answered(kFailedReply);
  return values;
}

bool STextLink::QueryNumbers(std::string_view command, std::span<double> values, char separator) {
  const std::optional<std::string_view> reply = Exchange(command, true, kReplyBufferSize, false);
  if (!reply) return false;
  if (ParseNumbers(*reply, values, separator)) {
    Answered(kFailedReply);
    return true;
  }
  link_failure::Unreadable(*this, command, *reply);
  return false;
}

std::optional<double> STextLink::ParseNumber(std::string_view text) {
  double value = 0;
  if (!ReadLinkNumber(text.data(), text.data() + text.size(), value)) return std::nullopt;
  return value;
}

std::optional<std::vector<double>> STextLink::ParseNumbers(std::string_view text, std::size_t count,
                                                           char separator) {
  std::vector<double> values(count);
  if (count > 0) {
    if (!ParseNumbers(text, values, separator)) return std::nullopt;
    return values;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find(separator, pos);
    const std::optional<double> value =
        ParseNumber(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return values;
}

bool STextLink::ParseNumbers(std::string_view text, std::span<double> values, char separator) {
  const std::size_t count = values.size();
  if (count == 0) return false;
  // Each value read goes in at once and the one it replaces is kept: a reply
  // that fails half-way leaves values as they were.
  constexpr std::size_t kOnStack = 16;
  double onStack[kOnStack];
  std::unique_ptr<double[]> onHeap;
  double* kept = onStack;
  if (count > kOnStack) {
    onHeap = std::make_unique<double[]>(count);
    kept = onHeap.get();
  }
  const char* at = text.data();
  const char* const end = at + text.size();
  std::size_t k = 0;
  if (kEndsLinkNumber[static_cast<unsigned char>(separator)]) {
    // The number is read up to where it stops, and what follows it must be
    // blanks and the separator (the end after the last): the reply is
    // walked once, not searched for the separator first.
    for (; k < count; ++k) {
      double value = 0;
      const char* const stop = ReadLinkNumberAt(at, end, value);
      if (!stop) break;
      if (k + 1 < count) {
        if (stop == end || *stop != separator) break;
        at = stop + 1;
      } else if (stop != end) {
        break;
      }
      kept[k] = values[k];
      values[k] = value;
    }
  } else {
    for (; k < count; ++k) {
      const bool last = k + 1 == count;
      // A byte scan: the reply was stored just now.
      const char* const stop = std::find(at, end, separator);
      // The last number ends the text; one before it needs a separator after.
      double value = 0;
      if (last != (stop == end) || !ReadLinkNumber(at, stop, value)) break;
      at = last ? end : stop + 1;
      kept[k] = values[k];
      values[k] = value;
    }
  }
  if (k == count) return true;
  std::copy_n(kept, k, values.begin());
  return false;
}

std::string STextLink::FormatNumber(double value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

std::string STextLink::Fill(std::string_view pattern,
                            std::initializer_list<std::string_view> values) {
  constexpr std::string_view kSlot = "{}";
  std::string text;
  const std::string_view* value = values.begin();
  for (std::size_t at = 0;;) {
    const std::size_t slot = pattern.find(kSlot, at);
    text += pattern.substr(at, slot == std::string_view::npos ? slot : slot - at);
    if (slot == std::string_view::npos) return text;
    if (value != values.end()) text += *value++;
    at = slot + kSlot.size();
  }
}

std::optional<double> STextLink::ParseNumberAfter(std::string_view reply, std::string_view prefix) {
  if (!reply.starts_with(prefix)) return std::nullopt;
  reply.remove_prefix(prefix.size());
  if (reply.empty() || IsLinkBlank(reply.front())) return std::nullopt;
  return ParseNumber(reply);
}

std::optional<double> STextLink::QueryNumberAfter(std::string_view command,
                                                  std::string_view prefix) {
  return QueryNumber(command,
                     [prefix](std::string_view reply) { return ParseNumberAfter(reply, prefix); });
}
