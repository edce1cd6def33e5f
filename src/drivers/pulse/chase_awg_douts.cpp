/*
 * Turns the timed pulse edges of a program into sample segments for the board and uploads them.
 * SelectSequence picks the list that AddPulseEdge then fills with held words and their lengths.
 * SendProgram2Device reaches LoadProgram, which stops the board, lets BuildUpload chain the lists
 * into records, checks and uploads those, and arms the board again. Output words have to be set
 * through SetOutputPolarity before the sequences are built, because the lists start from them.
 * Every direct call into the board library is made while HoldBoard is held.
 */
#include "drivers/pulse/chase_awg_douts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/error.h"
#include "core/mail_box.h"
#include "core/stopwatch.h"
#include "drivers/device_groups.h"
#include "drivers/sources/chase_board_driver.h"
#include "framework/device_interface.h"

namespace {

using chase_driver::SameText;

constexpr const char* kChaseAwgDoutsInterface = "CHASEAWG";
constexpr const char* kChaseAwgDoutsDescription =
    "Chase Scientific AWG1000-12-DOUTS pulse programmer";
constexpr const char* kChaseAwgDoutsVersion = "1.1.4.50";
constexpr const char* kClockKey = "Clock";
constexpr const char* kClockDefault = "500 MHz";
constexpr double kDefaultClock = 500e6;
constexpr const char* kAbout =
    "Software triggered pulse programmer. Repetive measurements (shots) are\n"
    "realized as repeted segments. Use reps <=1024.\n"
    "<Clock>=500/n MHz, n=1,2,... \n";
constexpr int32_t kPulsesPerOutput = 1024;
// Index of "AWG prep" among the program's performance counters.
constexpr int kAWGPrepCounter = 9;

// Board trigger modes: stopped, and armed on an edge.
constexpr int32_t kModeStop = 0;
constexpr int32_t kModeArmed = 2;
// These codes run against the order of the "TriggerEdge" list, where Falling is item 0 and Rising
// item 1; TriggerEdgeCode translates.
constexpr int32_t kEdgeRisingCode = 0;
constexpr int32_t kEdgeFallingCode = 1;

// An event this long or a segment this full starts a repeated block.
constexpr int32_t kLongEvent = 1024;
// A short event joins the current segment only while the total stays below this.
constexpr uint32_t kSegmentRoom = 16384;
// Remaining samples per 64-sample step of a block's length.
constexpr int32_t kBlockStep = 1048576;

constexpr const char* kOneLoop = "SChaseAWGDOUTS driver supports only one nested loop.";
constexpr const char* kNotGrid = "%d segment size is not multiple of 64, %d";
constexpr const char* kCreateFailed = "AWG1200_CreateSegments(...)";

// Number and Next assume the segment is pushed right after this call. BuildUpload numbers the
// records afresh once the point part has been repeated.
SCHAWG::AWGSegmentClass NewSegment(const SChaseAWGDOUTS::SSegments& s, int32_t begin, int32_t end,
                                   int32_t trigger) {
  const auto n = static_cast<int32_t>(s.size());
  return SCHAWG::AWGSegmentClass(n, n + 1, begin, end, trigger);
}

// 24 characters hold any 64-bit value with its sign, so the conversion can't run out of room.
void Dec(std::string& out, long long value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, r.ptr);
}
void Hex(std::string& out, long long value) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  out.append(buffer, r.ptr);
}

}  // namespace

// Properties are added in the order of the kClock, kTrigger and kTriggerEdge codes by which they
// are looked up later; a new one belongs at the end, with its own code.
SChaseAWGDOUTS::SChaseAWGDOUTS(std::string_view name, SIniFileEx* ini, SDeviceInterface* registry)
    : SDevice(name, ini, registry) {
  SetDescription(kChaseAwgDoutsDescription);
  SetVersion(kChaseAwgDoutsVersion);
  EnableCommands(kAcceptSendProgram);
  InterfaceModules().emplace_back(kChaseAwgDoutsInterface);
  SDeviceProp* clock = AddProperty(kGroup, "Clock", "Hz", SPropImage::kAccessWrite);
  clock->SetRange(60e6, 1.5e9, true);
  clock->SetIncrements(1e6, 1, 0);
  SDeviceProp* trigger = AddProperty(kGroup, "Trigger", "", SPropImage::kAccessWrite);
  trigger->AddListItem("Internal");
  trigger->AddListItem("External");
  SDeviceProp* edge = AddProperty(kGroup, "TriggerEdge", "", SPropImage::kAccessWrite);
  edge->AddListItem("Falling");
  edge->AddListItem("Rising");
  edge->SetValue(1);
  // An output's index is also its bit in the output word, so Ch3 is 0x8.
  for (int32_t i = 0; i < kOutputs; ++i) AddOutput("Ch" + std::to_string(i), kPulsesPerOutput);
  ReadConfigKey(ini, kClockKey, kClockDefault);
  clock->SetValue(clockFrequency_);
}

// The qualified name states that this class's own Close runs, as virtual calls in a destructor
// don't reach a derived class. Close clears session_, so an earlier Close does no harm.
SChaseAWGDOUTS::~SChaseAWGDOUTS() { SChaseAWGDOUTS::Close(); }

// Handles the clock key only and returns null for other names. The value goes to clockFrequency_
// and the property, not to the board, which gets it in LoadSettings.
SConfigKey* SChaseAWGDOUTS::DefineConfigKey(std::string_view name, std::string_view value,
                                            std::string_view /*help*/) {
  if (!SameText(name, kClockKey)) return nullptr;
  clockFrequency_ = chase_driver::ParseClock(value, kDefaultClock, kClockDefault, GetName());
  if (SDeviceProp* clock = GetProperty(kClock)) clock->SetValue(clockFrequency_);
  return SDevice::DefineConfigKey(name, value, "Clock in Hz");
}

std::string SChaseAWGDOUTS::GetInfoText(int32_t kind, int32_t index) {
  return chase_driver::InfoText(SDevice::GetInfoText(kind, index) + "\n", session_ != nullptr,
                                kind == kInfoDevice, kAbout, clockFrequency_);
}

// Both polarity words start at zero again, so polarities given before a mode change are lost.
void SChaseAWGDOUTS::ChangeMode(int8_t state) {
  SDevice::ChangeMode(state);
  startOutputs_ = 0;
  endOutputs_ = 0;
}

// Directs the following edges to the list of this sequence, emptied first, with time counted from
// sample 0 again.
void SChaseAWGDOUTS::SelectSequence(int32_t index, bool newProgram) {
  SDevice::SelectSequence(index, newProgram);
  newProgram_ = newProgram;
  if (index == kBeginOfRun || index == kEndOfRun) {
    target_ = index == kBeginOfRun ? &beginOfRun_ : &endOfRun_;
    target_->clear();
    lastSample_ = 0;
    // Begin and end of run both start from the start word. Point sequences don't reset the word,
    // so each goes on with the levels the sequence selected before it left.
    currentOutputs_ = startOutputs_;
    // The runner gives the end- and begin-of-run sequences before the points.
    if (newProgram) highestPoint_ = -1;
    return;
  }
  if (index < 0) return;
  if (pointEvents_.size() <= static_cast<std::size_t>(index))
    pointEvents_.resize(static_cast<std::size_t>(index) + 1);
  // Taken after the resize, which may move the lists and leave an older pointer dangling.
  target_ = &pointEvents_[static_cast<std::size_t>(index)];
  target_->clear();
  lastSample_ = 0;
  if (newProgram && index > highestPoint_) highestPoint_ = index;
}

// A nonzero which selects the start word, zero the end word. Bit 0 of action sets the output and
// wins over bit 1, which clears it; with neither, the word stays.
void SChaseAWGDOUTS::SetOutputPolarity(int32_t output, int32_t action, int32_t which) {
  if (output < 0 || output >= kOutputs) return;
  int32_t& word = which ? startOutputs_ : endOutputs_;
  const int32_t bit = int32_t{1} << output;
  if (action & 1)
    word |= bit;
  else if (action & 2)
    word &= ~bit;
}

// Stores the stretch before the edge, not the one after it. From word 0, Ch0 rising at sample 100
// and falling at 350 gives {0, 100} and {1, 250}. The level after the last edge is therefore in no
// event. A base result of zero or less is passed on, and -1 is returned for an edge that can't be
// placed.
int32_t SChaseAWGDOUTS::AddPulseEdge(int32_t owner, int32_t output, long double time,
                                     uint8_t kind) {
  const int32_t rc = SDevice::AddPulseEdge(owner, output, time, kind);
  if (rc <= 0 || !target_) return rc;
  // Rounds to the nearest sample: 10.4 ns at 500 MHz is 5.2 samples and becomes 5.
  const long double samples = std::floor(time * clockFrequency_ + 0.5L);
  // Written as a negated comparison so that a NaN time is refused too. The upper limit must be
  // checked before the cast to int32_t below.
  if (!(samples >= lastSample_) || samples > std::numeric_limits<int32_t>::max()) {
    SMailBox::Printf(ServerLog, GetName(), mlError,
                     "Edge at %Lg s of output %i can not be placed (sequences end at %d samples, "
                     "edges come in time order).",
                     time, output, std::numeric_limits<int32_t>::max());
    return -1;
  }
  const auto sample = static_cast<int32_t>(samples);
  // Edges on the same sample only change the word, so no event of zero length arises.
  if (sample != lastSample_) target_->push_back({currentOutputs_, sample - lastSample_});
  const int32_t bit = int32_t{1} << output;
  if (kind & 1)
    currentOutputs_ |= bit;
  else if (kind & 2)
    currentOutputs_ &= ~bit;
  lastSample_ = sample;
  return 1;
}

void SChaseAWGDOUTS::Trigger(SCounterEvent* /*counter*/) {
  const auto board = SCHAWG::HoldBoard();
  if (session_ && session_->Lib.SetSoftTrigger) session_->Lib.SetSoftTrigger();
}

// Also serves for opening again: an old session is closed first. The state is an error from the
// start, so every early return leaves the device in error.
void SChaseAWGDOUTS::LoadSettings(SIniFileEx* ini) {
  if (session_ && GetDeviceInterface()) GetDeviceInterface()->CloseSession(session_);
  session_ = nullptr;
  SetState(kStateDeviceError);
  SDeviceInterface* registry = GetDeviceInterface();
  if (!registry) return;
  session_ =
      dynamic_cast<SCHAWG*>(registry->OpenSession(kChaseAwgDoutsInterface, GetName(), ini, 0));
  if (!session_) return;
  const auto board = SCHAWG::HoldBoard();
  // SetBoardClock takes HoldBoard again while it is held here, so that lock has to stay
  // re-entrant.
  SetBoardClock(clockFrequency_);
  session_->Lib.SetTriggerMode(kModeStop, 0);
  SetState(kStateIdle);
  SDevice::LoadSettings(ini);
  // The board runs at the clock set last, whatever the file held.
  GetProperty(kClock)->SetValue(clockFrequency_);
}

void SChaseAWGDOUTS::Close() {
  if (session_ && GetDeviceInterface()) GetDeviceInterface()->CloseSession(session_);
  session_ = nullptr;
  SDevice::Close();
}

// Keeps the member, the board and the property in step. AddPulseEdge converts times with
// clockFrequency_, so it must match the clock the board runs at.
void SChaseAWGDOUTS::SetBoardClock(double hz) {
  clockFrequency_ = hz;
  const auto board = SCHAWG::HoldBoard();
  if (session_) session_->Lib.SetClock(hz);
  GetProperty(kClock)->SetValue(hz);
}

bool SChaseAWGDOUTS::ExternalTrigger() const { return GetProperty(kTrigger)->GetValue() > 0.5; }

int32_t SChaseAWGDOUTS::TriggerEdgeCode() const {
  return GetProperty(kTriggerEdge)->GetValue() < 0.5 ? kEdgeFallingCode : kEdgeRisingCode;
}

void SChaseAWGDOUTS::DoCommand(SInputCommand& command, bool /*discard*/) {
  // Set before the work, so a command counts as done even when it is unknown or LoadProgram
  // throws.
  command.Done = 1;
  switch (command.Code) {
    case kClock:
      if (session_ && command.Value > 0) SetBoardClock(command.Value);
      break;
    case kTrigger:
    // Only stored here. The edge reaches the board when LoadProgram arms it, the trigger source
    // when BuildUpload next sets the flags.
    case kTriggerEdge: GetProperty(command.Code)->SetListIndex(command.Value); break;
    case SendProgram2Device: LoadProgram(command); break;
    default: break;
  }
}

// No open loop means the point part plays once.
int32_t SChaseAWGDOUTS::Repetitions() const {
  std::vector<int32_t> counts;
  GetOpeningLoopCounts(counts);
  if (counts.size() > 1) throw SError(kOneLoop);
  return counts.empty() ? 1 : counts.front();
}

// Without a new program the segments already on the board are kept and it is only stopped and
// armed again. Any throw on the way skips the arming, so the board stays stopped.
void SChaseAWGDOUTS::LoadProgram(SInputCommand& /*command*/) {
  if (!session_) return;
  const auto board = SCHAWG::HoldBoard();
  session_->Lib.SetTriggerMode(kModeStop, 0);
  if (newProgram_) {
    int64_t frequency = 0;
    int64_t start = 0;
    StartStopwatch(frequency, start);
    std::vector<SCHAWG::AWGSegment> records = BuildUpload(Repetitions());
    if (ServerLog && ServerLog->Accepts(GetName(), mlDetail))
      SMailBox::Print(ServerLog, GetName(), mlNotice, SegmentTable(records));
    // Checks every record before anything is uploaded. A point part without events ends here as
    // well, since its segment stays at 0 points.
    for (const SCHAWG::AWGSegment& r : records) {
      if (r.Points < static_cast<uint32_t>(kSegmentGrid) || r.Points % kSegmentGrid != 0) {
        char text[96];
        std::snprintf(text, sizeof text, kNotGrid, r.Number, static_cast<int>(r.Points));
        SMailBox::Print(ServerLog, GetName(), mlError, text);
        throw SError(text);
      }
    }
    PerformanceCounters()[kAWGPrepCounter].Add(ElapsedTicks(start));
    try {
      session_->Lib.CreateSegments(static_cast<int32_t>(records.size()), records.data());
    } catch (...) {
      // A board without the program is left stopped.
      SMailBox::Print(ServerLog, GetName(), mlError, kCreateFailed);
      throw SError(kCreateFailed);
    }
  }
  session_->Lib.SetTriggerMode(kModeArmed, TriggerEdgeCode());
}

// Lays out p segments before the points, b for the points and e after them, then copies the point
// part once per repetition. With p = 1, b = 2, e = 1 and 3 repetitions that makes 1 + 6 + 1 = 8
// records, numbered 0 to 7.
std::vector<SCHAWG::AWGSegment> SChaseAWGDOUTS::BuildUpload(int32_t repetitions) {
  if (repetitions < 1) repetitions = 1;
  // Lists of points a shorter program no longer selects are not played.
  if (static_cast<int32_t>(pointEvents_.size()) > highestPoint_ + 1)
    pointEvents_.resize(static_cast<std::size_t>(highestPoint_ + 1));
  segments_.clear();
  if (!beginOfRun_.empty()) {
    segments_.push_back(NewSegment(segments_, startOutputs_, 0, 0));
    for (const SEvent& e : beginOfRun_) AppendEvent(segments_, e);
    PadSegment(segments_.back(), startOutputs_);
  }
  if (ExternalTrigger()) {
    // The trigger flag needs a segment ahead of the points; without a begin-of-run sequence, 64
    // samples of the start word provide it.
    if (segments_.empty()) {
      segments_.push_back(NewSegment(segments_, startOutputs_, startOutputs_, 1));
      segments_.back().Append(startOutputs_, kSegmentGrid);
    } else {
      segments_.back().TriggerFlag = 1;
    }
  }
  const std::size_t p = segments_.size();
  segments_.push_back(NewSegment(segments_, startOutputs_, 0, 0));
  for (const SEventList& list : pointEvents_)
    for (const SEvent& e : list) AppendEvent(segments_, e);
  PadSegment(segments_.back(), endOutputs_);
  const std::size_t b = segments_.size() - p;
  if (!endOfRun_.empty()) {
    segments_.push_back(NewSegment(segments_, endOutputs_, 0, 0));
    for (const SEvent& e : endOfRun_) AppendEvent(segments_, e);
    PadSegment(segments_.back(), endOutputs_);
  }
  const std::size_t e = segments_.size() - p - b;

  std::vector<SCHAWG::AWGSegment> records;
  records.reserve(p + b * static_cast<std::size_t>(repetitions) + e);
  for (std::size_t i = 0; i < p; ++i) records.push_back(segments_[i]);
  for (int32_t r = 0; r < repetitions; ++r) {
    for (std::size_t i = 0; i < b; ++i) records.push_back(segments_[p + i]);
    if (ExternalTrigger()) records.back().TriggerFlag = 1;
  }
  for (std::size_t i = 0; i < e; ++i) records.push_back(segments_[p + b + i]);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].Number = static_cast<int32_t>(i);
    records[i].Next = static_cast<int32_t>(i + 1);
  }
  // Clears the flag of the last point record, number 6 in the example above. This must come before
  // the last record is set up: without an end-of-run sequence both are the same record, which has
  // to end with its flag set.
  records[p + b * static_cast<std::size_t>(repetitions) - 1].TriggerFlag = 0;
  SCHAWG::AWGSegment& last = records.back();
  // Links back to the first record.
  last.Next = 0;
  last.TriggerFlag = 1;
  last.EndValue = endOutputs_;
  return records;
}

// Short events are appended whole. A longer one, or one that no longer fits, first fills the last
// segment to a multiple of 64, then becomes a repeated block, and its remainder goes round the
// loop again. For 200000 samples after 100 points in the first segment: 28 fill it to 128, a block
// of 64 repeats 3124 times, and the last 36 start a new segment.
void SChaseAWGDOUTS::AppendEvent(SSegments& segments, const SEvent& event) {
  SEvent rest = event;
  while (rest.Samples > 0) {
    // A segment's Repeats counts the passes of the segment after it. If the one before the last
    // has a count, the last is a block and must not grow, or the added samples would be repeated
    // too.
    if (segments.size() >= 2 && segments[segments.size() - 2].Repeats != 0)
      segments.push_back(NewSegment(segments, 0, 0, 0));
    SCHAWG::AWGSegmentClass* last = &segments.back();
    if (rest.Samples <= kLongEvent &&
        last->Points + static_cast<uint32_t>(rest.Samples) < kSegmentRoom) {
      last->Append(rest.Outputs, static_cast<std::size_t>(rest.Samples));
      return;
    }
    const bool hasPrev = segments.size() >= 2;
    int32_t pad = 0;
    // An empty segment with a predecessor can become the block itself. An empty first one can't,
    // as nothing ahead of it could hold the count, so it takes up to 64 samples.
    if (last->Empty() && hasPrev)
      pad = 0;
    else if (last->Points < static_cast<uint32_t>(kSegmentGrid))
      pad = kSegmentGrid - static_cast<int32_t>(last->Points);
    else if (last->Points % kSegmentGrid != 0)
      pad = kSegmentGrid - static_cast<int32_t>(last->Points % kSegmentGrid);
    if (pad > rest.Samples) pad = rest.Samples;
    last->Append(rest.Outputs, static_cast<std::size_t>(pad));
    rest.Samples -= pad;
    if (rest.Samples == 0) return;
    // The block grows with the length, which keeps the count below 16384: 3000000 samples give a
    // block of 64 * 3 = 192 and 15625 passes.
    const int32_t block = kSegmentGrid * (rest.Samples / kBlockStep + 1);
    if (rest.Samples < block) {
      // Too short for one pass of a block (which would repeat 0 times):
      // the samples go into a segment of their own.
      segments.push_back(NewSegment(segments, 0, 0, 0));
      segments.back().Append(rest.Outputs, static_cast<std::size_t>(rest.Samples));
      return;
    }
    if (!last->Empty() || !hasPrev) segments.push_back(NewSegment(segments, 0, 0, 0));
    segments[segments.size() - 2].Repeats = static_cast<uint32_t>(rest.Samples / block);
    segments.back().Append(rest.Outputs, static_cast<std::size_t>(block));
    rest.Samples %= block;
  }
}

// An empty segment stays empty; 30 points grow to 64, 100 to 128, and an exact multiple gains
// nothing.
void SChaseAWGDOUTS::PadSegment(SCHAWG::AWGSegmentClass& segment, int32_t word) {
  if (segment.Empty()) return;
  const uint32_t points = segment.Points;
  const uint32_t target = points < static_cast<uint32_t>(kSegmentGrid)
                              ? static_cast<uint32_t>(kSegmentGrid)
                              : (points + kSegmentGrid - 1) / kSegmentGrid * kSegmentGrid;
  segment.Append(word, target - points);
}

// For each record, lists its sample words as runs, then repeats, begin and end values, trigger
// flag and successor. The words 0 0 0 1 1 in record 0 read "0:5pts 0-w3-1-w1-1". Words are
// hexadecimal, except the first word of the first record, which is decimal.
std::string SChaseAWGDOUTS::SegmentTable(const std::vector<SCHAWG::AWGSegment>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SCHAWG::AWGSegment& r = records[i];
    Dec(out, r.Number);
    out += ':';
    Dec(out, r.Points);
    out += "pts ";
    if (r.Points > 0 && r.Data) {
      (i == 0 ? Dec : Hex)(out, r.Data[0]);
      long long run = 1;
      for (uint32_t k = 1; k < r.Points; ++k) {
        if (r.Data[k] == r.Data[k - 1]) {
          ++run;
          continue;
        }
        out += "-w";
        Dec(out, run);
        out += '-';
        Hex(out, r.Data[k]);
        run = 0;  // a run after a change counts one sample less
      }
      out += "-w";
      Dec(out, run);
      out += '-';
      Hex(out, r.Data[r.Points - 1]);
    }
    out += ",r";
    Dec(out, r.Repeats);
    out += ',';
    Dec(out, r.BeginValue);
    out += ',';
    Dec(out, r.EndValue);
    out += ",t";
    Dec(out, r.TriggerFlag);
    out += "->";
    Dec(out, r.Next);
    out += "    ";
  }
  return out;
}
