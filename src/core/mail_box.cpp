#include "core/mail_box.h"

#include "core/c_locale.h"
#include "core/serial_fields.h"
#include "core/tcpip_serial_block.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

SServerLog ServerLog;

namespace {
const char* const kMailBoxSource = "SMailBox";
}  // namespace

// ---------------------------------------------------------------------------
// SMessage

namespace {

std::span<const SItemField<SMessage>> MessageFields() {
  using M = SMessage;
  static const SItemField<M> kFields[] = {
      IntField<M>(0, &M::Time),
      TextField<M>(1, &M::Text),
      TextField<M>(2, &M::Source),
      IntField<M>(3, &M::Level),
  };
  return kFields;
}

}  // namespace

void SMessage::Serialize(SSerialBlock& target) const {
  SItemList items;
  items.reserve(4);
  WriteItemFields(MessageFields(), *this, SItemStates(4), false, items);
  STCPIPSerialBlock::PackItems(target, items);
}

uint32_t SMessage::Deserialize(const SSerialBlock& source) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(source, items);
  SItemStates states(4);
  uint32_t bits = 0;
  for (const auto& item : items)
    if (ReadItemField(MessageFields(), *this, item, states, bits) == SFieldRead::kFailed) break;
  return bits;
}

// ---------------------------------------------------------------------------
// SMailBox

namespace {
thread_local int tEditErrorScopes = 0;
}  // namespace

SEditErrorScope::SEditErrorScope() { ++tEditErrorScopes; }
SEditErrorScope::~SEditErrorScope() { --tEditErrorScopes; }
bool SEditErrorScope::Active() { return tEditErrorScopes > 0; }

SMailBox::SMailBox() = default;

SMailBox::~SMailBox() { windowLog_.store(false); }

void SMailBox::Printf(SMailBox* box, std::string_view source, uint8_t level, const char* format, ...) {
  if (box == nullptr || !box->Accepts(source, level)) return;
  // Each call formats into its own buffer: no lock, no sharing.
  char buffer[kFormatBufferSize];
  // Log files keep the '.' in numbers whatever the process's locale.
  const SCLocaleScope cLocale;
  va_list args;
  va_start(args, format);
  int n = format != nullptr ? std::vsnprintf(buffer, sizeof buffer, format, args) : 0;
  va_end(args);
  if (n < 0) n = 0;
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), kFormatBufferSize - 1);
  box->AddMessage(source, level, std::string_view(buffer, len));
}

void SMailBox::Print(SMailBox* box, std::string_view source, uint8_t level, std::string_view text) {
  if (box == nullptr || !box->Accepts(source, level)) return;
  box->AddMessage(source, level, text.substr(0, kFormatBufferSize - 1));
}

bool SMailBox::Accepts(std::string_view source, uint8_t level) const {
  if ((level & 7) >= threshold_.load(std::memory_order_relaxed)) return true;
  if (!hasFilter_.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(settingsMutex_);
  for (const auto& s : filter_)
    if (s == source) return true;
  return false;
}

void SMailBox::AddMessage(std::string_view source, uint8_t level, std::string_view text,
                          bool restricted) {
  try {
    SMessage m;
    m.Time = static_cast<int32_t>(std::time(nullptr));
    m.Text.assign(text);
    m.Source.assign(source);
    m.Level = level;
    m.Restricted = restricted;

    uint8_t flags = level;
    if (fastBuffering_.load()) {
      std::lock_guard lock(ringMutex_);
      ring_[writeIndex_] = std::move(m);
      if (++writeIndex_ >= kRingSize - 2) writeIndex_ = 0;
    } else {
      flags = level | (postMask_.load(std::memory_order_relaxed) & 0xF8);
      if ((flags & kPostAll) || (level & mlError)) {
        SMessage folded;
        const bool post = !fold_.load() || Fold(m, folded);
        if (!folded.Text.empty()) OnMessage(folded);
        if (post) OnMessage(m);
      }
    }
    if ((flags & kAlertOnError) && (flags & 7) == mlError && !SEditErrorScope::Active())
      SetAlertBits(alertStopOnError);
  } catch (...) {
    // Logging never throws (an override's failure or no memory loses the line).
  }
}

namespace {

// One repeat is the line once more, as it was: a fold of one line is no fold.
std::string FoldedText(const std::string& text, int32_t repeats) {
  if (repeats < 2) return text;
  return text + " (repeated " + std::to_string(repeats) + " times)";
}

}  // namespace

bool SMailBox::Fold(const SMessage& message, SMessage& folded) {
  std::lock_guard lock(foldMutex_);
  // Lines for different readers never fold together.
  const bool same = hasLast_ && message.Level == last_.Level && message.Text == last_.Text &&
                    message.Source == last_.Source && message.Restricted == last_.Restricted;
  if (same && ++repeats_ < kFoldFlush) return false;
  if (repeats_ > 0) {
    folded = last_;
    folded.Time = message.Time;
    folded.Text = FoldedText(last_.Text, repeats_);
    repeats_ = 0;
  }
  if (same) return false;
  hasLast_ = true;
  last_ = message;
  return true;
}

void SMailBox::FlushRepeats() {
  SMessage folded;
  {
    std::lock_guard lock(foldMutex_);
    if (repeats_ == 0) return;
    folded = last_;
    folded.Time = static_cast<int32_t>(std::time(nullptr));
    folded.Text = FoldedText(last_.Text, repeats_);
    repeats_ = 0;
  }
  try {
    OnMessage(folded);
  } catch (...) {
    // Logging never throws.
  }
}

void SMailBox::OnMessage(const SMessage&) {}

std::string SMailBox::FormatLine(const SMessage& message) const {
  std::string line;
  line.reserve(message.Text.size() + message.Source.size() + 24);
  switch (message.Level) {
    case mlDetail: line += "C "; break;
    case mlWarning: line += "W "; break;
    case mlError: line += "E "; break;
    case mlNotice: line += "N "; break;
    default: break;
  }
  const uint8_t format = lineFormat_.load(std::memory_order_relaxed);
  if (format & (kLineDate | kLineTime)) {
    const std::time_t t = message.Time;
    std::tm tm{};
    if (localtime_r(&t, &tm) != nullptr) {
      char buf[48];
      if (format & kLineDate) {
        const int n = std::snprintf(buf, sizeof buf, "%d.%d.%02d ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
        line.append(buf, static_cast<std::size_t>(n));
      }
      if (format & kLineTime) {
        const int n = std::snprintf(buf, sizeof buf, "%d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        line.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (format & kLineSource) {
    line += message.Source;
    line += ": ";
  }
  line += message.Text;
  return line;
}

void SMailBox::AppendToFile(const SMessage& message) {
  try {
    const std::string name = LogFileName();
    if (name.empty()) return;
    std::string line = FormatLine(message);
    line += '\n';
    std::lock_guard lock(fileMutex_);
    std::FILE* f = std::fopen(name.c_str(), "a");
    if (f == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } catch (...) {
  }
}

void SMailBox::SetLogFile(std::string_view name) {
  std::unique_lock lock(settingsMutex_);
  logFileName_.assign(name);
  logToFile_.store(!name.empty());
}

std::string SMailBox::LogFileName() const {
  std::shared_lock lock(settingsMutex_);
  return logFileName_;
}

void SMailBox::SetPostAll(int flag) {
  if (flag == 1)
    postMask_.fetch_or(kPostAll);
  else
    postMask_.fetch_and(static_cast<uint8_t>(~kPostAll));
}

void SMailBox::SetAlertOnError(int flag) {
  if (flag != 0)
    postMask_.fetch_or(kAlertOnError);
  else
    postMask_.fetch_and(static_cast<uint8_t>(~kAlertOnError));
}

void SMailBox::SetFilter(std::vector<std::string> sources) {
  std::unique_lock lock(settingsMutex_);
  filter_ = std::move(sources);
  hasFilter_.store(!filter_.empty());
}

std::vector<std::string> SMailBox::Filter() const {
  std::shared_lock lock(settingsMutex_);
  return filter_;
}

void SMailBox::SetFastBuffering(bool on) { fastBuffering_.store(on); }

void SMailBox::ReleaseFastBuffer() {
  if (!fastBuffering_.load()) return;
  std::vector<SMessage> post;
  {
    std::lock_guard lock(ringMutex_);
    SMessage& marker = ring_[writeIndex_];
    marker.Time = static_cast<int32_t>(std::time(nullptr));
    marker.Text = "ReleaseFastBuffer";
    marker.Source = kMailBoxSource;
    for (int i = 0; i < kRingSize; ++i) {
      const SMessage& m = ring_[(writeIndex_ + i) % kRingSize];
      if (!m.Text.empty()) post.push_back(m);
    }
  }
  for (const auto& m : post) OnMessage(m);
}
