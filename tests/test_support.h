#pragma once
// Helpers shared by the test programs: item ids, scratch directories, whole
// files, and the capture of what is logged to the server's mailbox.
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// A block of the given id with the items packed into it.
inline SSerialBlock PackedBlock(std::int32_t id, const SItemList& items) {
  SSerialBlock block(id);
  STCPIPSerialBlock::PackItems(block, items);
  return block;
}

// The ids of the top-level items of a packed block, in order.
inline std::vector<int> ItemIds(const SSerialBlock& block) {
  SItemList items;
  STCPIPSerialBlock::UnpackItems(block, items);
  std::vector<int> ids;
  for (const auto& item : items) ids.push_back(item.Id);
  return ids;
}

// A fingerprint of serialised bytes (FNV-1a, 64 bits) for golden checks: a
// change of the wire or file format shows as a changed number.
inline std::uint64_t BytesFingerprint(const std::string& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The test whose scratch directory was emptied last; forgotten at each start
// of a test, so that --gtest_repeat finds nothing of the previous round.
inline std::string& ScratchEmptiedFor() {
  static std::string name;
  return name;
}

class SScratchForgetter : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ScratchEmptiedFor().clear(); }
};

inline const bool kScratchForgetterInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SScratchForgetter);
  return true;
}();

// The test process's own folder below the build folder: two ctest runs of
// one build, or two processes of one program, never share a scratch path.
// Named at start-up, so that a forked child writes where its parent looks.
// Removed when the process ends with every test passed; a failed run's
// folder stays to be looked at.
class SProcessScratch : public ::testing::EmptyTestEventListener {
public:
  static const std::filesystem::path& Dir() { return dir_; }

private:
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    std::error_code ignored;
    if (unit.Passed() && ::getpid() == owner_) std::filesystem::remove_all(dir_, ignored);
  }
  static inline const pid_t owner_ = ::getpid();
  static inline const std::filesystem::path dir_ = std::filesystem::path(MORVASK_TEST_BINARY_DIR) /
                                                   "scratch" / ("pid-" + std::to_string(owner_));
};

inline const bool kProcessScratchInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SProcessScratch);
  return true;
}();

// A directory of the running test's own, emptied on the test's first call.
inline std::filesystem::path TestScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  for (char& c : name)
    if (c == '/') c = '_';
  const auto dir = SProcessScratch::Dir() / name;
  if (ScratchEmptiedFor() != name) {
    std::filesystem::remove_all(dir);
    ScratchEmptiedFor() = name;
  }
  std::filesystem::create_directories(dir);
  return dir;
}

// A file of examples/ in the source tree.
inline std::filesystem::path ExampleFile(const char* name) {
  return std::filesystem::path(MORVASK_TEST_DATA_DIR).parent_path().parent_path() / "examples" /
         name;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a header's "key = value" line, empty where it has none.
inline std::string HeaderValue(const std::filesystem::path& header, const std::string& key) {
  const std::string text = ReadFileBytes(header);
  const std::string head = "\n" + key + " = ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return {};
  const size_t from = at + head.size();
  return text.substr(from, text.find('\n', from) - from);
}

// K of a stopped run's copy, whose header says "storedscans = K/<of>" and
// that its run was stopped; -1, and the test failed, where it does not.
inline int StoppedScans(const std::filesystem::path& header, int of) {
  const std::string stored = HeaderValue(header, "storedscans");
  EXPECT_EQ(HeaderValue(header, "runend"), "stopped") << header;
  const size_t slash = stored.find('/');
  int scans = -1;
  if (slash == std::string::npos || stored.substr(slash + 1) != std::to_string(of) ||
      std::from_chars(stored.data(), stored.data() + slash, scans).ptr != stored.data() + slash) {
    ADD_FAILURE() << header << ": storedscans = " << stored;
    return -1;
  }
  return scans;
}

// Every file below dir (at any depth) whose name ends in extension.
inline std::vector<std::filesystem::path> FilesOf(const std::filesystem::path& dir,
                                                  const std::string& extension) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
    if (f.path().extension() == extension) files.push_back(f.path());
  return files;
}

inline void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The lines of a header that only a header saved with its data may hold.
inline std::vector<std::string> RunAndDataLines(const std::string& header) {
  std::vector<std::string> found;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) {
    const std::string key = line.substr(0, line.find(' '));
    if (key == "starttime" || key == "finishtime" || key == "totaltime" || key == "datasize" ||
        key == "datacrc")
      found.push_back(line);
  }
  return found;
}

// Bytes as upper-case hex digits, two a byte.
inline std::string HexDigits(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A mail box that keeps every message posted to it.
class RecordingBox : public SMailBox {
public:
  void OnMessage(const SMessage& m) override { posted.push_back(m); }
  std::vector<SMessage> posted;
};

// Collects what is logged to the server's mailbox while it exists (messages
// of `threshold` and above, every source).
class CaptureLog : public SMailBox {
public:
  explicit CaptureLog(std::uint8_t threshold = 0) : scope_(this) { SetThreshold(threshold); }
  void OnMessage(const SMessage& m) override {
    std::lock_guard lock(mutex_);
    messages.emplace_back(m.Source, m.Text);
    levels.push_back(m.Level);
  }
  // The texts logged, of one level or (level < 0) of all.
  std::vector<std::string> Texts(int level = -1) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (size_t i = 0; i < messages.size(); ++i)
      if (level < 0 || (levels[i] & 7) == level) texts.push_back(messages[i].second);
    return texts;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages.clear();
    levels.clear();
  }
  // Read these once the logging threads have ended.
  std::vector<std::pair<std::string, std::string>> messages;  // source, text
  std::vector<std::uint8_t> levels;

private:
  mutable std::mutex mutex_;  // the two lists, while threads log
  SServerLogScope scope_;
};

// The C library's number locale switched to a comma-decimal one for the
// scope, as Qt sets it from the environment; Active() is false when the
// locale is not installed (scripts/install-deps generates it).
class CommaDecimalLocale {
public:
  static constexpr const char* kName = "de_DE.UTF-8";
  CommaDecimalLocale() : saved_(std::setlocale(LC_NUMERIC, nullptr)) {
    active_ = std::setlocale(LC_NUMERIC, kName) != nullptr;
  }
  ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;
  bool Active() const { return active_; }

private:
  std::string saved_;
  bool active_ = false;
};

// Runs body once more under the comma-decimal locale, or skips with the reason.
#define RUN_UNDER_COMMA_LOCALE(body)                                                 \
  do {                                                                               \
    CommaDecimalLocale commaLocale;                                                  \
    if (!commaLocale.Active())                                                       \
      GTEST_SKIP() << "locale " << CommaDecimalLocale::kName << " is not installed"; \
    body;                                                                            \
  } while (false)
