// The save journals a folder holds ("<first>.~ID-N.commit" / ".undo"): read
// as text, and acted on by the completion of interrupted saves.
//
// Input: the first byte picks a commit (even) or an undo journal (odd); the
// rest is its text. Whatever it says, nothing but the files of its own pair
// may change.
#include "fuzz_support.h"
#include "fuzz_targets.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/atomic_file.h"

namespace {
constexpr std::string_view kJournalName = "save_journal";
constexpr size_t kJournalMaxInput = 8192;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunSaveJournal(const uint8_t* data, size_t size) {
  if (size == 0 || size > kJournalMaxInput) return 0;
  const bool undo = (data[0] & 1) != 0;
  const std::string_view text = FuzzText(data + 1, size - 1);

  std::vector<SJournalEntry> entries;
  if (ParseJournalText(text, "x.exp", undo, entries) == EJournalText::Whole) {
    FUZZ_CHECK(kJournalName, !entries.empty() && entries.front().name == "x.exp");
    for (const SJournalEntry& e : entries) {
      FUZZ_CHECK(kJournalName, e.name.find('/') == std::string::npos);
      FUZZ_CHECK(kJournalName, e.name == "x" || e.name.rfind("x.", 0) == 0);
    }
  }

  // The journal in a folder beside its pair and a file of another name.
  namespace fs = std::filesystem;
  const fs::path dir = FuzzScratchDir() / "journal";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "x.exp") << "header";
  std::ofstream(dir / "x.d01") << "data";
  std::ofstream(dir / "other.txt") << "not of the pair";
  std::ofstream(FuzzScratchDir() / "outside.txt") << "outside";
  std::string suffix;
  {
    SAtomicFile probe((dir / "x.exp").string(), 0);
    suffix = probe.TempPath().substr((dir / "x.exp").string().size());
  }
  std::ofstream(dir / ("x.exp" + suffix + (undo ? ".undo" : ".commit")), std::ios::binary) << text;
  SweepStaleTemporaries(dir.string());
  FUZZ_CHECK(kJournalName, ReadAll(dir / "other.txt") == "not of the pair");
  FUZZ_CHECK(kJournalName, ReadAll(FuzzScratchDir() / "outside.txt") == "outside");
  FUZZ_CHECK(kJournalName, !fs::is_symlink(dir / "x.exp") && !fs::is_symlink(dir / "x.d01"));
  return 0;
}
}  // namespace

MORVASK_FUZZ_TARGET_REGISTER(kJournalName, RunSaveJournal);
