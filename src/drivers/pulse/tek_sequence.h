#pragma once
// The program form of the DG2020A data generator: pattern blocks (runs of
// output words), repeat blocks (one word held for a unit of words, played
// with a repeat count), one sub-sequence of block lines per sequence of a
// shot, and the main sequence. Intervals between pulse edges are laid down
// here; finishing merges identical blocks, pads short ones and gives every
// block its memory address.
//
// One word is played per period T of the time base; lengths are in words.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One segment of a pattern block.
struct STekDelay {
  uint32_t Pattern = 0;
  int64_t Length = 0;
  int64_t Offset = 0;  // inside its block, set by AssignAddresses
  // Offsets are not compared.
  bool operator==(const STekDelay& other) const {
    return Pattern == other.Pattern && Length == other.Length;
  }
};

struct STekBlock {
  std::string Name;
  int64_t Start = 0;  // word address in the instrument's pattern memory
  int64_t Length = 0;
  bool Repeat = false;              // a repeat block: Pattern fills every word
  std::vector<STekDelay> Segments;  // pattern blocks only
  uint32_t Pattern = 0;             // repeat blocks only

  bool SameContent(const STekBlock& other) const { return Segments == other.Segments; }
};

struct STekSubSequence;

// One line of a sub-sequence or of the main sequence: a block or (main
// lines only) a sub-sequence, played Repeat times in a row.
struct STekStep {
  STekBlock* Block = nullptr;
  STekSubSequence* SubSequence = nullptr;
  int32_t Repeat = 1;
  int32_t Option = 0;
  bool Flags[3] = {false, false, false};

  const std::string& Name() const;
};

struct STekSubSequence {
  std::string Name;
  std::vector<STekStep> Steps;
};

class STekSequence {
public:
  static constexpr int64_t kMinBlockLength = 64;
  static constexpr int64_t kFirstUnit = 64;
  static constexpr uint32_t kMaxRepeat = 65535;
  static constexpr int64_t kFirstAddress = 200;
  static constexpr int64_t kLastAddress = 65535;
  // Sequence indexes and edge tags of the begin- and end-of-run sequences.
  static constexpr int32_t kBeginOfRun = -2;
  static constexpr int32_t kEndOfRun = -1;
  static constexpr uint8_t kBeginOfRunTag = 254;
  static constexpr uint8_t kEndOfRunTag = 255;

  // Drops everything; then "BOR", "EOR" and `sequences` empty sub-sequences.
  void Reset(int32_t sequences);
  // Whether Reset has made the fixed blocks.
  bool HasLayout() const { return fixed_.size() >= 2; }
  int32_t GetSequenceCount() const { return static_cast<int32_t>(subSequences_.size()); }

  // Starts programming a sequence: the begin- or end-of-run block is
  // emptied, sequence 0 drops the previous shot's blocks and lines. False
  // for an index the model has no sub-sequence for (nothing changes).
  bool StartSequence(int32_t index);
  // Lays down `words` words of pattern for the sequence the edge tag names;
  // false when there is none to receive them.
  bool EmitInterval(uint8_t tag, uint32_t words, uint32_t pattern);

  // Builds the main lines from the loop structure (level, pass counts of
  // levels 1 and 2), merges identical pattern blocks (logged under source)
  // and pads short ones with the fill word.
  void Finish(int32_t level, int32_t c1, int32_t c2, uint32_t fill, std::string_view source);
  // Gives every block its address from first on; the end address.
  int64_t AssignAddresses(int64_t first);
  // Every line that plays from plays to instead.
  void ReplaceBlock(const STekBlock* from, STekBlock* to);
  // The model as text lines, durations from the word period T.
  std::vector<std::string> DumpLines(double period) const;
  // Logs DumpLines under "STekSequence".
  void Dump(double period) const;

  // Fixed blocks ("BOR", "EOR") then the repeat blocks.
  const std::vector<std::unique_ptr<STekBlock>>& FixedAndRepeatBlocks() const { return fixed_; }
  const std::vector<std::unique_ptr<STekBlock>>& PatternBlocks() const { return patterns_; }
  const std::vector<std::unique_ptr<STekSubSequence>>& SubSequences() const {
    return subSequences_;
  }
  const std::vector<STekStep>& MainLines() const { return mainLines_; }
  // Tests reach a block by name; none when there is no such block.
  const STekBlock* FindBlock(std::string_view name) const;

private:
  STekBlock* NewPatternBlock();
  STekBlock* RepeatBlock(int64_t unit, uint32_t pattern);
  void EmitIntoSubSequence(uint32_t words, uint32_t pattern);

  std::vector<std::unique_ptr<STekBlock>> fixed_;
  std::vector<std::unique_ptr<STekBlock>> patterns_;
  std::vector<std::unique_ptr<STekSubSequence>> subSequences_;
  std::vector<STekStep> mainLines_;
  STekSubSequence* current_ = nullptr;  // receives the lines of the sequence being programmed
};
