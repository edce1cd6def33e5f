#include "framework/text_link.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "core/text_utils.h"
#include "framework/device.h"
#include "framework/text_session.h"

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// A reply quoted in a message is cut here: a babbling instrument must not
// flood the log.
constexpr std::size_t kQuotedReplyLength = 40;

std::string Quoted(std::string_view reply) {
  reply = Trim(reply, kBlanks);
  std::string text = "'";
  for (char c : reply.substr(0, kQuotedReplyLength))
    text +=
        (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) ? '?' : c;
  if (reply.size() > kQuotedReplyLength) text += "...";
  return text + "'";
}

}  // namespace

void STextLink::SetSession(STextBasedInterfaceSession* session) {
  session_ = session;
  flushDue_ = true;
}

bool STextLink::Reopen() {
  if (!session_) return false;
  session_->Reopen();
  flushDue_ = true;
  return session_->IsOpen();
}

void STextLink::Fail(std::string_view command, std::string_view reason) {
  flushDue_ = true;
  ++failures_;
  device_.ReportDeviceFailure(command, reason);
}

bool STextLink::Ready(std::string_view command) {
  if (!session_ || !session_->IsOpen()) {
    if (session_) device_.MarkConnectionLost();
    Fail(command, "the instrument is not connected");
    return false;
  }
  if (flushDue_) {
    session_->FlushInput();
    flushDue_ = false;
  }
  return true;
}

bool STextLink::Send(std::string_view command) {
  if (!Ready(command)) return false;
  if (session_->Write(command.data(), command.size())) return true;
  const std::string why = session_->GetLastErrorText();
  if (!session_->IsOpen()) device_.MarkConnectionLost();
  Fail(command, why.empty() ? "the write failed" : "the write failed: " + why);
  return false;
}

std::optional<std::string> STextLink::Query(std::string_view command) {
  return Exchange(command, kReplyBufferSize, false);
}

std::optional<std::string> STextLink::QueryRaw(std::string_view command, std::size_t bufferSize) {
  return Exchange(command, bufferSize, true);
}

std::optional<std::string> STextLink::Exchange(std::string_view command, std::size_t bufferSize,
                                               bool raw) {
  if (!Ready(command)) return std::nullopt;
  std::unique_ptr<STextBasedInterfaceSession::SReadOptions> options;
  if (raw) {
    options = session_->NewReadOptions(true);
    options->Flags = 0;
  }
  std::string reply(std::max<std::size_t>(bufferSize, 2), '\0');
  std::size_t length = reply.size();
  // One locked transaction of the session: no other thread's command
  // comes between this command and its reply.
  if (!session_->Query(std::string(command).c_str(), reply.data(), length, nullptr,
                       options.get())) {
    const std::string why = session_->GetLastErrorText();
    if (!session_->IsOpen()) device_.MarkConnectionLost();
    Fail(command, why.empty() ? "the exchange failed" : "the exchange failed: " + why);
    return std::nullopt;
  }
  reply.resize(length);
  if (raw ? reply.empty() : Trim(reply, kBlanks).empty()) {
    Fail(command, "no reply in time");
    return std::nullopt;
  }
  return reply;
}

std::optional<std::string> STextLink::Read(std::string_view command, std::string_view silence) {
  if (!session_ || !session_->IsOpen()) {
    Ready(command);  // reports it
    return std::nullopt;
  }
  std::string reply(kReplyBufferSize, '\0');
  std::size_t length = reply.size();
  const bool read = session_->Read(reply.data(), length);
  reply.resize(read ? length : 0);
  if (!Trim(reply, kBlanks).empty()) return reply;
  std::string why(silence);
  if (!read) {
    if (const std::string error = session_->GetLastErrorText(); !error.empty())
      why += " (" + error + ")";
    if (!session_->IsOpen()) device_.MarkConnectionLost();
  }
  Fail(command, why);
  return std::nullopt;
}

std::optional<double> STextLink::QueryNumber(std::string_view command) {
  return QueryNumber(command, &STextLink::ParseNumber);
}

std::optional<double> STextLink::QueryNumber(std::string_view command, const SNumberReader& read) {
  const std::optional<std::string> reply = Query(command);
  if (!reply) return std::nullopt;
  const std::optional<double> value = read(*reply);
  if (!value) Fail(command, "unreadable reply " + Quoted(*reply));
  return value;
}

std::optional<std::vector<double>> STextLink::QueryNumbers(std::string_view command,
                                                           std::size_t count, char separator) {
  const std::optional<std::string> reply = Query(command);
  if (!reply) return std::nullopt;
  auto values = ParseNumbers(*reply, count, separator);
  if (!values) Fail(command, "unreadable reply " + Quoted(*reply));
  return values;
}

std::optional<double> STextLink::ParseNumber(std::string_view text) {
  text = Trim(text, kBlanks);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<std::vector<double>> STextLink::ParseNumbers(std::string_view text, std::size_t count,
                                                           char separator) {
  std::vector<double> values;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find(separator, pos);
    const std::optional<double> value =
        ParseNumber(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (count > 0 && values.size() > count) return std::nullopt;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (count > 0 && values.size() != count) return std::nullopt;
  return values;
}

std::string STextLink::FormatNumber(double value) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}
