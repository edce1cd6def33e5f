/*
 * Builds a shot as blocks of words and lines that play them. Reset makes the run blocks and empty
 * sub-sequences, StartSequence chooses what is programmed next, and EmitInterval adds words to a
 * run block or, through EmitIntoSubSequence, to the sub-sequence in current_. Finish must follow
 * the last interval and AssignAddresses must follow Finish, since merging and padding change which
 * blocks exist and how long they are. Steps hold plain pointers to blocks owned by fixed_ and
 * patterns_, so a block may go only after its steps are redirected or dropped.
 */
#include "drivers/pulse/tek_sequence.h"

#include <string_view>

#include "core/mail_box.h"
#include "core/units.h"

namespace {

constexpr const char* kTekSequenceSource = "STekSequence";
constexpr int kShownBits = 12;

// Dump columns: text padded with blanks to width, on the right (Left) or
// the left (Right).
std::string Left(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}
std::string Right(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.insert(0, width - out.size(), ' ');
  return out;
}

std::string Duration(double seconds) { return FormatWithPrefix(seconds, "s", 1, -10, true); }

// The 12 lowest bits, bit 11 first.
std::string Bits(uint32_t pattern) {
  // A pattern of 5 gives 000000000101; bits 12 to 31 do not show.
  std::string out;
  for (int bit = kShownBits - 1; bit >= 0; --bit) out += (pattern >> bit) & 1 ? '1' : '0';
  return out;
}

}  // namespace

const std::string& STekStep::Name() const { return Block ? Block->Name : SubSequence->Name; }

// BOR and EOR must be made first and in this order: the class reaches them as fixed_[0] and
// fixed_[1] and expects repeat blocks from index 2 on.
void STekSequence::Reset(int32_t sequences) {
  mainLines_.clear();
  current_ = nullptr;
  subSequences_.clear();
  patterns_.clear();
  fixed_.clear();
  for (int32_t i = 0; i < sequences; ++i) {
    subSequences_.push_back(std::make_unique<STekSubSequence>());
    subSequences_.back()->Name = "SUB" + std::to_string(i);
  }
  for (const char* name : {"BOR", "EOR"}) {
    fixed_.push_back(std::make_unique<STekBlock>());
    fixed_.back()->Name = name;
  }
}

bool STekSequence::StartSequence(int32_t index) {
  if (!HasLayout()) return false;
  if (index == kBeginOfRun || index == kEndOfRun) {
    // Refilled from scratch, so that shots do not pile segments up.
    STekBlock& block = *fixed_[index == kBeginOfRun ? 0 : 1];
    block.Segments.clear();
    block.Length = 0;
    current_ = nullptr;
    return true;
  }
  if (index < 0 || index >= GetSequenceCount()) {
    // Detaching current_ makes EmitInterval refuse what follows instead of adding it to the
    // sequence programmed before.
    current_ = nullptr;
    return false;
  }
  // Sequence 0 has to be programmed before the others, because starting it empties the steps of
  // every sub-sequence. Steps and main lines go together with the blocks they point to; the resize
  // keeps BOR and EOR and drops the repeat blocks.
  if (index == 0) {
    mainLines_.clear();
    fixed_.resize(2);
    patterns_.clear();
    for (auto& sub : subSequences_) sub->Steps.clear();
  }
  current_ = subSequences_[static_cast<std::size_t>(index)].get();
  return true;
}

STekBlock* STekSequence::NewPatternBlock() {
  auto block = std::make_unique<STekBlock>();
  block->Name = "S" + std::to_string(patterns_.size());
  patterns_.push_back(std::move(block));
  return patterns_.back().get();
}

// Intervals with the same unit and word share one block, while the count stays in the step. The
// search ends at index 2, so the run blocks are passed over and the first repeat block is R2.
STekBlock* STekSequence::RepeatBlock(int64_t unit, uint32_t pattern) {
  for (std::size_t i = fixed_.size(); i-- > 2;)
    if (fixed_[i]->Length == unit && fixed_[i]->Pattern == pattern) return fixed_[i].get();
  auto block = std::make_unique<STekBlock>();
  block->Name = "R" + std::to_string(fixed_.size());
  block->Length = unit;
  block->Pattern = pattern;
  block->Repeat = true;
  fixed_.push_back(std::move(block));
  return fixed_.back().get();
}

bool STekSequence::EmitInterval(uint8_t tag, uint32_t words, uint32_t pattern) {
  if (!HasLayout()) return false;
  if (tag == kBeginOfRunTag || tag == kEndOfRunTag) {
    // These blocks play once and take no repeat lines: the whole interval
    // goes in as words of the block.
    STekBlock& block = *fixed_[tag == kBeginOfRunTag ? 0 : 1];
    block.Segments.push_back({pattern, words, 0});
    block.Length += words;
    return true;
  }
  if (!current_) return false;
  EmitIntoSubSequence(words, pattern);
  return true;
}

// Splits the interval into r plays of a repeat block and m words of a pattern block; unit * r + m
// stays equal to the interval. For 200 words in an empty sub-sequence r is 3 and m is 8, too short
// for a block, so one unit moves over: a 72-word block, then 2 plays of 64.
void STekSequence::EmitIntoSubSequence(uint32_t words, uint32_t pattern) {
  const int64_t d = words;
  int64_t unit = kFirstUnit;
  int64_t r = d / unit;
  int64_t m = d - unit * r;
  // Doubling the unit brings the count within kMaxRepeat: 5000000 words would take 78125 plays of
  // 64, so they become 39062 plays of 128 with 64 words left.
  while (r > kMaxRepeat) {
    unit *= 2;
    r = d / unit;
    m = d - unit * r;
  }
  // A single play is as long as the words themselves, so it joins the pattern part: 100 words give
  // m = 100, not 64 and 36.
  const auto fold = [&] {
    if (r == 1) {
      r = 0;
      m += unit;
    }
  };
  fold();
  STekBlock* target = nullptr;
  if (!current_->Steps.empty()) {
    // Only a pattern block can take more words, as a repeat block may be shared by other steps. If
    // the last block would stay under kMinBlockLength, a unit is moved into it; otherwise the
    // padding in Finish would delay everything after it.
    STekBlock* candidate = current_->Steps.back().Block;
    if (!candidate->Repeat) target = candidate;
    if (r > 0 && candidate->Length + m < kMinBlockLength) {
      --r;
      m += unit;
    }
  }
  // Giving up a unit can leave a single play: after a 10-word block, 128 words go from r = 2 to r
  // = 1, and all 128 join that block.
  fold();
  if (m > 0) {
    if (!target) {
      target = NewPatternBlock();
      current_->Steps.push_back({target, nullptr, 1});
      if (r > 0 && m < kMinBlockLength) {
        --r;
        m += unit;
      }
    }
    target->Segments.push_back({pattern, m, 0});
    target->Length += m;
  }
  if (r > 0)
    current_->Steps.push_back({RepeatBlock(unit, pattern), nullptr, static_cast<int32_t>(r)});
}

void STekSequence::Finish(int32_t level, int32_t c1, int32_t c2, uint32_t fill,
                          std::string_view source) {
  mainLines_.clear();
  if (!HasLayout()) return;
  STekBlock* bor = fixed_[0].get();
  STekBlock* eor = fixed_[1].get();
  if (!bor->Segments.empty()) mainLines_.push_back({bor, nullptr, 1});
  const auto linePerSubSequence = [&] {
    for (auto& sub : subSequences_) mainLines_.push_back({nullptr, sub.get(), c1});
  };
  if (level == 1) {
    linePerSubSequence();
  } else if (level == 2 && c1 == 1) {
    // To repeat the whole set, one line has to cover it, so the other sub-sequences move their
    // steps into the first. A second Finish finds them empty and adds nothing.
    if (!subSequences_.empty()) {
      auto& first = subSequences_[0]->Steps;
      for (std::size_t i = 1; i < subSequences_.size(); ++i) {
        auto& steps = subSequences_[i]->Steps;
        first.insert(first.end(), steps.begin(), steps.end());
        steps.clear();
      }
      mainLines_.push_back({nullptr, subSequences_[0].get(), c2});
    }
  } else if (level == 2) {
    linePerSubSequence();
  }
  if (!eor->Segments.empty()) mainLines_.push_back({eor, nullptr, c2});

  // After a match b stays put, because the erase moves the next block into its place. Lines are
  // redirected first, since the erase frees the block.
  for (std::size_t a = 0; a < patterns_.size(); ++a) {
    for (std::size_t b = a + 1; b < patterns_.size();) {
      if (!patterns_[a]->SameContent(*patterns_[b])) {
        ++b;
        continue;
      }
      SMailBox::Printf(ServerLog, source, mlNotice, "Pattern %s == pattern %s.",
                       patterns_[a]->Name.c_str(), patterns_[b]->Name.c_str());
      ReplaceBlock(patterns_[b].get(), patterns_[a].get());
      patterns_.erase(patterns_.begin() + static_cast<std::ptrdiff_t>(b));
    }
  }
  for (auto& block : patterns_) {
    if (block->Length > 0 && block->Length < kMinBlockLength) {
      block->Segments.push_back({fill, kMinBlockLength - block->Length, 0});
      block->Length = kMinBlockLength;
    }
  }
}

void STekSequence::ReplaceBlock(const STekBlock* from, STekBlock* to) {
  for (auto& sub : subSequences_)
    for (STekStep& step : sub->Steps)
      if (step.Block == from) step.Block = to;
  for (STekStep& step : mainLines_)
    if (step.Block == from) step.Block = to;
}

int64_t STekSequence::AssignAddresses(int64_t first) {
  // With first = 200, empty run blocks take no room, a 64-word repeat block starts at 200 and the
  // next block at 264. The result is the address just past the last word.
  int64_t address = first;
  const auto place = [&](STekBlock& block) {
    if (!block.Repeat) {
      int64_t offset = 0;
      for (STekDelay& segment : block.Segments) {
        segment.Offset = offset;
        offset += segment.Length;
      }
      block.Length = offset;
    }
    // The instrument's old blocks are deleted before a transfer, so every
    // block is placed anew and none can overlap another.
    block.Start = address;
    address += block.Length;
  };
  for (auto& block : fixed_) place(*block);
  for (auto& block : patterns_) place(*block);
  return address;
}

std::vector<std::string> STekSequence::DumpLines(double period) const {
  std::vector<std::string> lines = {"---sequence---"};
  for (const STekStep& line : mainLines_) {
    const std::string time =
        line.Block ? Duration(static_cast<double>(line.Block->Length) * line.Repeat * period) : "";
    lines.push_back(Left(line.Name(), 6) + "     " + Left(std::to_string(line.Repeat), 3) + "  (" +
                    time + ")");
    if (!line.SubSequence) continue;
    for (const STekStep& step : line.SubSequence->Steps)
      lines.push_back(
          "  :" + Left(step.Name(), 6) + " " + Left(std::to_string(step.Repeat), 4) + " (" +
          Duration(static_cast<double>(step.Repeat) * step.Block->Length * period) + ")");
  }
  lines.push_back("----blocks----");
  const auto block = [&](const STekBlock& b) {
    const std::string time = Duration(static_cast<double>(b.Length) * period);
    if (b.Repeat) {
      lines.push_back(Left(b.Name, 6) + " " + Bits(b.Pattern) + " " + time);
      return;
    }
    lines.push_back(Left(b.Name, 6) + " " + Right(std::to_string(b.Length), 3) + " (" + time + ")");
    for (const STekDelay& s : b.Segments)
      lines.push_back(Left(" -", 6) + " " + Bits(s.Pattern) + " " +
                      Duration(static_cast<double>(s.Length) * period));
  };
  for (const auto& b : fixed_) block(*b);
  for (const auto& b : patterns_) block(*b);
  return lines;
}

void STekSequence::Dump(double period) const {
  for (const std::string& line : DumpLines(period))
    SMailBox::Print(ServerLog, kTekSequenceSource, mlNotice, line);
}

const STekBlock* STekSequence::FindBlock(std::string_view name) const {
  for (const auto& b : fixed_)
    if (b->Name == name) return b.get();
  for (const auto& b : patterns_)
    if (b->Name == name) return b.get();
  return nullptr;
}
