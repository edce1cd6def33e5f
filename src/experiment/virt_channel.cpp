/*
 * Collects the edges of a logical channel while a sequence is built, thins them out and checks
 * them, and carries the channel's settings in and out as numbered serial items. AddPulse and
 * AddEvent append to one event list, which the merge, potential and cut steps rewrite in place and
 * CheckLimits measures. Merging and cutting rely on time order, and nothing here sorts the list,
 * so the caller has to. Setters and Deserialize mark the items they touch, Serialize can leave out
 * unmarked settings, and ClearChanges ends the round.
 */
#include "experiment/virt_channel.h"

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr const char* kVirtChannelSource = "SVirtChannel";

void LogError(const char* text) { SMailBox::Print(ServerLog, kVirtChannelSource, mlError, text); }

const char* KindText(std::uint8_t kind) {
  switch (kind) {
    case sbUp: return "Up";
    case sbDn: return "Dn";
    case sbDontCare: return "DontCare";
    default: return "No change";
  }
}

std::string Duration(long double v) {
  return FormatWithPrefix(static_cast<double>(v), "s", 1, -12, true);
}

std::string Percent(double v) { return FormatWithPrefix(v, "%", 2, -1, true); }

// Tells from the next event whether the line is on just before it: a Dn or a DontCare ends an on
// stretch.
bool IsOnKind(std::uint8_t kind) { return kind == sbDn || kind == sbDontCare; }

}  // namespace

// ---------------------------------------------------------------- SHardChannel

void SHardChannel::Parse(const std::string& assignment) {
  text = assignment;
  // A new assignment makes the old indexes meaningless, so the output counts as unresolved until
  // both are set again.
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

void SVirtChannel::ParseHardChannels(const std::string& text) {
  hardText = text;
  hardChannels.clear();
  hardCursor = 0;
  // This call counts as a structure change, which ends the link until the configuration is
  // resolved again.
  linkedChannel = nullptr;
  // A protecting channel keeps its text but gets no outputs, so the flags have to be set before
  // this call.
  if (!(flags & vcProtect)) {
    // "name [a@dev b@dev]": only the bracketed assignments count.
    std::size_t begin = 0;
    const auto open = text.find(" [");
    // "Tx [a@d1 b@d2]" is read from a@d1 up to the closing bracket; a text without " [" is split
    // from its first character.
    if (open != std::string::npos) begin = open + 2;
    std::size_t end = text.size();
    const auto close = text.find(']', begin);
    if (close != std::string::npos && close != 0) end = close;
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
  changes |= pcStructure;
}

void SVirtChannel::SetStateCount(std::size_t n) {
  if (states.size() == n) return;
  states.resize(n, false);
  MarkItem(4);
  changes |= pcChanged;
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
  // Null stands for an unresolved output as well as for the end, so a walk over the outputs has to
  // stop on the index from NextPulse, not on null.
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
  // Both offsets are signed and added: a pulse from 10 to 20 with lead -2 and trail 3 becomes Up
  // at 8 and Dn at 23.
  begin += lead;
  end += trail;
  // A width below a picosecond counts as no pulse and is dropped without a message, even when
  // slightly negative, so this test comes before the reversed one.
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
  // Starting from Dn demands an Up first. The list must not finish on an Up either; an empty list
  // passes, and DontCare and NoChange are skipped.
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
  // With connectSpace 3, Up 0, Dn 10, Up 12, Dn 20 becomes Up 0, Dn 20: the Up at 12 lies before
  // 13 and goes, then the Dn at 10 meets the one at 20 and goes. The index stays put after an
  // erase so that the new neighbours are compared.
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
  // The line is taken as low at the start, so a leading Dn says nothing new and is removed.
  std::uint8_t level = sbDn;
  bool first = true;
  bool removed = false;
  std::size_t i = 0;
  while (i < events.size()) {
    // An erased entry, a neutral kind or a repeat of the level, is what separates two commands:
    // Up, DontCare, Dn is reduced to Up, Dn, while Up directly followed by Dn fails. A failure
    // leaves the list partly reduced.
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

// Blanks the other channel during the pulses of this one. With Up 4, Dn 6 here, Up 0, Dn 10 there
// becomes Up 0, Dn 4, Up 6, Dn 10.
bool SVirtChannel::CutEventsInside(SVirtChannel& other) {
  auto& o = other.events;
  // j is not reset between pulses, which works because both lists run forward in time.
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
    // The other line is on at u, so it gets an early end there; its edges up to d are then erased.
    if (IsOnKind(o[j].kind)) {
      o.insert(o.begin() + static_cast<std::ptrdiff_t>(j), SEvent{u, sbDn, o[j].owner});
      ++j;
    }
    while (j < o.size() && o[j].time <= d) o.erase(o.begin() + static_cast<std::ptrdiff_t>(j));
    if (j >= o.size()) break;
    // The other pulse outlasts d, so it is started again there with the owner of its remaining
    // end.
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
      // Up 0, Dn 2, Up 5, Dn 6 has widths 2 and 1; over a period of 10 that is a longest pulse of
      // 2 and a duty cycle of 30 percent.
      const long double width = e.time - lastUp;
      sum += width;
      if (width > longest) longest = width;
    }
  }
  longestPulse = longest;
  // Without a positive period, on time counts as an infinite duty cycle, which exceeds a finite
  // limit.
  if (period > 0)
    dutyCycle = static_cast<double>(sum / period * 100);
  else
    dutyCycle = sum > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  limitsOk = (longest <= maxLength && !(dutyCycle > maxDutyCycle)) ? 1 : 0;
  return limitsOk != 0;
}

std::string SVirtChannel::GetLimitsReport() const {
  // Relies on the figures left by the last CheckLimits. A pulse that is too long is reported
  // first, and the duty cycle is named only when the length is within its limit.
  if (limitsOk) return "Channel " + path + " is ok.";
  if (!(longestPulse > maxLength))
    return "Channel " + path + ". Duty cycle (" + Percent(dutyCycle) +
           ") is exceeded the maximum allowed for this channel (" + Percent(maxDutyCycle) + "). ";
  return "Channel " + path + ". Pulse duration (" + Duration(longestPulse) +
         ") exceeds the maximum allowed for this channel (" + Duration(maxLength) + ". ";
}

void SVirtChannel::Dump(bool markEvent, bool markPulse) const {
  if (!ServerLog || !ServerLog->Accepts(kVirtChannelSource, mlDetail)) return;
  std::string title = path;
  if (title.size() < 22) title.append(22 - title.size(), ' ');
  SMailBox::Print(ServerLog, kVirtChannelSource, mlDetail, "--  " + title + "-----------------");

  std::string line = std::to_string(events.size()) + " event(s): ";
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool mark = markEvent && i == eventCursor;
    if (i) line += ", ";
    line += mark ? "[" : "(";
    line += Duration(events[i].time) + "," + KindText(events[i].kind);
    line += mark ? "]" : ")";
  }
  SMailBox::Print(ServerLog, kVirtChannelSource, mlDetail, line);

  line = std::to_string(hardChannels.size()) + " hard channel(s): ";
  for (std::size_t i = 0; i < hardChannels.size(); ++i) {
    const bool mark = markPulse && i == hardCursor;
    if (i) line += ", ";
    line += mark ? "[" : "(";
    line += hardChannels[i].outputName + "@" + hardChannels[i].deviceName;
    line += mark ? "]" : ")";
  }
  SMailBox::Print(ServerLog, kVirtChannelSource, mlDetail, line);
}

// ---------------------------------------------------------------- serial items

void SHardChannel::Serialize(SSerialBlock& block) const {
  const SItemList items = {TextItem(0, deviceName), TextItem(1, outputName),
                           IntItem(2, deviceIndex), IntItem(3, outputIndex),
                           IntItem(4, flag)};
  STCPIPSerialBlock::PackItems(block, items);
}

std::uint32_t SHardChannel::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  if (items.empty()) {
    changes = 1;
    return changes;
  }
  for (const auto& item : items) {
    std::int32_t v = 0;
    switch (item.Id) {
      case 0: deviceName = item.GetText(); break;
      case 1: outputName = item.GetText(); break;
      case 2:
      case 3:
      case 4:
        if (!item.GetInt(v)) {
          // A failed number keeps its former value, and the items after it are still applied.
          changes |= pcItemFailed;
          break;
        }
        if (item.Id == 2) deviceIndex = v;
        else if (item.Id == 3) outputIndex = v;
        else flag = v != 0 ? 1 : 0;
        break;
      default: break;
    }
  }
  return changes;
}

void SVirtChannel::Serialize(SSerialBlock& block, bool changedOnly) const {
  const auto want = [&](int id) { return itemChanges.Wanted(id, changedOnly); };
  SItemList head;
  if (want(0)) head.push_back(TextItem(0, path));
  if (want(1)) head.push_back(TextItem(1, hardText));
  if (want(2)) head.push_back(IntItem(2, valid));
  if (want(15)) head.push_back(IntItem(15, flags));
  if (want(3)) head.push_back(IntItem(3, mode));
  // The counts 4 and 7 and their elements go out even with changedOnly, because the reader clears
  // the states at item 4 and places elements by position.
  head.push_back(IntItem(4, static_cast<std::int32_t>(states.size())));
  SItemList items;
  if (want(9)) items.push_back(LongDoubleItem(9, lead));
  if (want(10)) items.push_back(LongDoubleItem(10, trail));
  if (want(11)) items.push_back(LongDoubleItem(11, connectSpace));
  if (want(12)) items.push_back(LongDoubleItem(12, length));
  if (want(13)) items.push_back(DoubleItem(13, maxDutyCycle));
  if (want(14)) items.push_back(LongDoubleItem(14, maxLength));
  items.push_back(IntItem(7, static_cast<std::int32_t>(hardChannels.size())));
  for (const auto& h : hardChannels) {
    SSerialBlock item(8);
    h.Serialize(item);
    items.push_back(std::move(item));
  }
  // The states, up to a configuration's bound of them, go packed in place.
  SItemPacker packer(block.Id);
  packer.Reserve(states.size() * 12);
  for (const auto& item : head) packer.Add(item);
  for (bool level : states) packer.AddInt(6, level ? 1 : 0);
  for (const auto& item : items) packer.Add(item);
  packer.Finish(block);
}

std::uint32_t SVirtChannel::Deserialize(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  const SItemCounts stateCounts(items, 4, 6);
  const SItemCounts hardCounts(items, 7, 8);
  std::size_t stateIndex = 0;
  std::size_t hardIndex = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SSerialBlock& item = items[i];
    const int id = item.Id;
    const auto fail = [&] { itemChanges.Fail(id, changes); };
    const auto applied = [&](std::uint32_t bits) {
      MarkItem(id);
      changes |= bits;
    };
    std::int32_t v = 0;
    long double x = 0;
    double d = 0;
    switch (id) {
      case 0:
        path = item.GetText();
        applied(0);
        break;
      case 1:
        // Only stored: the outputs arrive as items 7 and 8, and ParseHardChannels is not run.
        hardText = item.GetText();
        applied(pcChanged | pcStructure);
        break;
      case 2:
        if (!item.GetInt(v)) { fail(); break; }
        valid = static_cast<std::uint8_t>(v);
        applied(0);
        break;
      case 15:
      case 3:
        if (!item.GetInt(v)) { fail(); break; }
        (id == 15 ? flags : mode) = static_cast<std::uint8_t>(v);
        applied(pcChanged | pcValues);
        break;
      case 4:
        // A count has to pass Fits before it sizes the vector; a refused one leaves the states as
        // they were.
        if (!item.GetInt(v) || !stateCounts.Fits(i, v)) { fail(); break; }
        states.assign(static_cast<std::size_t>(v), false);
        stateIndex = 0;
        applied(pcChanged | pcValues);
        break;
      case 5:
        if (!item.GetInt(v) || v < 0) { fail(); break; }
        // Moves the write position: after a 3 here, the next two items 6 set states 3 and 4.
        stateIndex = static_cast<std::size_t>(v);
        break;
      case 6:
        if (!item.GetInt(v)) { fail(); break; }
        // Only the low byte counts, so 256 reads as false. A state past the count is ignored while
        // the index still advances.
        if (stateIndex < states.size()) states[stateIndex] = (v & 0xFF) != 0;
        ++stateIndex;
        applied(pcChanged | pcValues);
        break;
      case 9:
      case 10:
      case 11:
      case 12:
      case 14:
        if (!item.GetLongDouble(x)) { fail(); break; }
        (id == 9 ? lead : id == 10 ? trail : id == 11 ? connectSpace : id == 12 ? length
                                                                                : maxLength) = x;
        applied(pcChanged | pcValues);
        break;
      case 13:
        if (!item.GetDouble(d)) { fail(); break; }
        maxDutyCycle = d;
        applied(pcChanged | pcValues);
        break;
      case 7:
        if (!item.GetInt(v) || !hardCounts.Fits(i, v)) { fail(); break; }
        // Resizing keeps the entries already there, so an output item that carries only some
        // fields leaves the others as they were.
        hardChannels.resize(static_cast<std::size_t>(v));
        hardCursor = 0;
        hardIndex = 0;
        applied(0);
        break;
      case 8:
        if (hardIndex < hardChannels.size()) {
          if (hardChannels[hardIndex].Deserialize(item) & pcItemFailed) changes |= pcItemFailed;
          applied(pcChanged | pcValues);
        }
        ++hardIndex;
        break;
      default: break;
    }
  }
  return changes;
}

void SVirtChannel::ClearChanges() {
  // Changes are held in three places: the channel's word, the marks per item and the word of each
  // output.
  changes = 0;
  itemChanges.Reset();
  for (auto& h : hardChannels) h.changes = 0;
}
