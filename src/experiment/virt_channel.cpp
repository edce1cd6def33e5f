#include "virt_channel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

void LogError(const char* text) { (void)text; }

bool IsOnKind(std::uint8_t kind) { return kind == sbDn || kind == sbDontCare; }

}  // namespace

// ---------------------------------------------------------------- SHardChannel

void SHardChannel::Parse(const std::string& assignment) {
  text = assignment;
  deviceIndex = -1;
  outputIndex = -1;
  const auto at = assignment.find('@');
  if (at != std::string::npos) {
    outputName = assignment.substr(0, at);
    deviceName = assignment.substr(at + 1);
    flag = 0;
  }
}

// ---------------------------------------------------------------- SVirtChannel

std::string SVirtChannel::ModeToText(int m) {
  static const char* const names[] = {"exact", "connect", "potential", "up",
                                      "down",  "up_down", "flex_up",   "space"};
  if (m < 0 || m > 7) return "unknown";
  return names[m];
}

std::uint8_t SVirtChannel::TextToMode(const std::string& text) {
  for (int m = 7; m >= 1; --m)
    if (text == ModeToText(m)) return static_cast<std::uint8_t>(m);
  return vcExact;
}

void SVirtChannel::MarkItem(int id) {
  if (id >= 0 && id < kItemCount) itemChanges[static_cast<std::size_t>(id)] = 1;
}

void SVirtChannel::ParseHardChannels(const std::string& text) {
  hardText = text;
  hardChannels.clear();
  hardCursor = 0;
  linkedChannel = nullptr;
  if (!(flags & vcProtect)) {
    // "name [a@dev b@dev]": only the bracketed assignments count.
    std::size_t begin = 0;
    const auto open = text.find(" [");
    if (open != std::string::npos) begin = open + 2;
    std::size_t end = text.size();
    const auto close = text.find(']');
    if (close != std::string::npos && close != 0 && close >= begin) end = close;
    std::size_t pos = begin;
    while (pos < end) {
      while (pos < end && text[pos] == ' ') ++pos;
      std::size_t stop = pos;
      while (stop < end && text[stop] != ' ') ++stop;
      if (stop > pos) {
        SHardChannel h;
        h.Parse(text.substr(pos, stop - pos));
        hardChannels.push_back(std::move(h));
      }
      pos = stop;
    }
  }
  MarkItem(1);
  MarkItem(7);
  changes |= 0x20;
}

void SVirtChannel::SetStateCount(std::size_t n) {
  if (states.size() == n) return;
  states.resize(n, false);
  MarkItem(4);
  changes |= 0x10000;
}

void SVirtChannel::SetValid(bool flag) {
  valid = flag ? 1 : 0;
  MarkItem(2);
}

std::size_t SVirtChannel::NextPulse() {
  if (hardCursor < hardChannels.size()) ++hardCursor;
  return hardCursor;
}

SHardChannel* SVirtChannel::CurrentPulse() {
  if (hardCursor < hardChannels.size() && hardChannels[hardCursor].IsResolved())
    return &hardChannels[hardCursor];
  return nullptr;
}

SEvent* SVirtChannel::NextEvent() {
  if (eventCursor < events.size()) ++eventCursor;
  return CurrentEvent();
}

SEvent* SVirtChannel::CurrentEvent() {
  return eventCursor < events.size() ? &events[eventCursor] : nullptr;
}

void SVirtChannel::AddPulse(long double begin, long double end, std::uint8_t owner) {
  begin += lead;
  end += trail;
  if (std::fabs(end - begin) < 1e-12L) return;
  if (end < begin) {
    LogError("End of pulse before the begin.");
    return;
  }
  events.push_back({begin, sbUp, owner});
  events.push_back({end, sbDn, owner});
}

void SVirtChannel::AddEvent(long double time, std::uint8_t owner, std::uint8_t kind,
                            bool useLead) {
  events.push_back({time + (useLead ? lead : trail), kind, owner});
}

void SVirtChannel::ClearEvents() {
  events.clear();
  eventCursor = 0;
  toggleUp = 1;
}

void SVirtChannel::ShiftEvents(long double dt) {
  for (auto& e : events) e.time += dt;
}

bool SVirtChannel::IsAlternating() const {
  std::uint8_t last = sbDn;
  for (const auto& e : events) {
    if (e.kind != sbUp && e.kind != sbDn) continue;
    if (e.kind == last) return false;
    last = e.kind;
  }
  return last != sbUp;
}

bool SVirtChannel::MergeCloseEvents() {
  std::size_t i = 0;
  while (i + 1 < events.size()) {
    const SEvent& p = events[i];
    const SEvent& q = events[i + 1];
    if (p.kind == sbUp && q.kind == sbUp) {
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else if (p.kind != sbUp && q.kind != sbUp) {
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (p.kind != sbUp && q.time < p.time + connectSpace) {
      // The gap is too short: drop the Up, the Dn before it goes next.
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i + 1));
    } else {
      ++i;
    }
  }
  return IsAlternating();
}

bool SVirtChannel::CheckPotentialEvents() {
  if (events.empty()) return true;
  if (events.front().kind != sbUp && events.front().kind != sbDn) {
    LogError("First event of potential channel has to be different from sbDontCare or "
             "sbNoChange.");
    return false;
  }
  std::uint8_t level = sbDn;
  bool first = true;
  bool removed = false;
  std::size_t i = 0;
  while (i < events.size()) {
    const std::uint8_t k = events[i].kind;
    if (k == sbDontCare || k == sbNoChange || k == level) {
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
      continue;
    }
    // Two level changes back to back: two commands overlapped.
    if (!first && !removed) return false;
    level = k;
    first = false;
    removed = false;
    ++i;
  }
  return true;
}

bool SVirtChannel::CutEventsInside(SVirtChannel& other) {
  auto& o = other.events;
  std::size_t j = 0;
  std::size_t i = 0;
  while (i < events.size()) {
    if (events[i].kind != sbUp) {
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    while (k < events.size() && events[k].kind == sbUp) ++k;
    if (k >= events.size()) break;  // a pulse without end blanks nothing
    const long double u = events[i].time;
    const long double d = events[k].time;

    while (j < o.size() && o[j].time <= u) ++j;
    if (j >= o.size()) break;
    if (IsOnKind(o[j].kind)) {
      o.insert(o.begin() + static_cast<std::ptrdiff_t>(j), SEvent{u, sbDn, o[j].owner});
      ++j;
    }
    while (j < o.size() && o[j].time <= d) o.erase(o.begin() + static_cast<std::ptrdiff_t>(j));
    if (j >= o.size()) break;
    if (IsOnKind(o[j].kind)) {
      o.insert(o.begin() + static_cast<std::ptrdiff_t>(j), SEvent{d, sbUp, o[j].owner});
      ++j;
    }
    i = k + 1;
  }
  other.eventCursor = 0;
  return true;
}

bool SVirtChannel::CheckLimits(long double period) {
  long double longest = 0;
  long double sum = 0;
  long double lastUp = 0;
  for (const auto& e : events) {
    if (e.kind == sbUp) {
      lastUp = e.time;
    } else if (e.kind == sbDn) {
      const long double width = e.time - lastUp;
      sum += width;
      if (width > longest) longest = width;
    }
  }
  longestPulse = longest;
  if (period > 0)
    dutyCycle = static_cast<double>(sum / period * 100);
  else
    dutyCycle = sum > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  limitsOk = (longest <= maxLength && !(dutyCycle > maxDutyCycle)) ? 1 : 0;
  return limitsOk != 0;
}
