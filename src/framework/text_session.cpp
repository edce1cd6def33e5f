/*
 * Moves text between callers and a bus session: commands go out after optional case changes and
 * line ends, and replies come back zero-terminated, optionally trimmed and recased. Transfer calls
 * take ioMutex_ and use the Held methods, which expect it held, so a query's write and read stay
 * together. RawWrite, RawRead and RawQuery carry the bytes. Options come from the caller's record,
 * else the session's default record, else a constant without transforms. Configuration keys set
 * flags only in default records that exist already, so SetDefaultOptions has to come before them.
 */
#include "framework/text_session.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/c_locale.h"
#include "core/mail_box.h"

namespace {

// DefineConfigKey looks for these as substrings, so a longer key name that contains one is handled
// as well.
constexpr std::string_view kWriteProcKey = "TextWriteProc";
constexpr std::string_view kReadProcKey = "TextReadProc";
constexpr std::string_view kWriteProcHelp = "Comma-separated\naA,Aa,CR,LF";
constexpr std::string_view kReadProcHelp = "Comma-separated\naA,Aa,_A,A_,LFCR";
// A longer token ends the parsing of a procedure key.
constexpr std::size_t kMaxProcToken = 9;
// Read flags live in the lowest byte; the rest belongs to the bus session.
constexpr int32_t kReadProcFlagMask = 0xFF;

// Words are compared exactly, case included: "aA" and "Aa" differ in nothing else and set opposite
// flags.
struct SProcToken {
  std::string_view Word;
  int32_t Flag;
};

constexpr SProcToken kWriteTokens[] = {
    {"aA", STextBasedInterfaceSession::kWriteUpperCase},
    {"Aa", STextBasedInterfaceSession::kWriteLowerCase},
    {"LF", STextBasedInterfaceSession::kWriteAddLF},
    {"CR", STextBasedInterfaceSession::kWriteAddCR},
};

constexpr SProcToken kReadTokens[] = {
    {"aA", STextBasedInterfaceSession::kReadUpperCase},
    {"Aa", STextBasedInterfaceSession::kReadLowerCase},
    {"_A", STextBasedInterfaceSession::kReadTrimLeading},
    {"A_", STextBasedInterfaceSession::kReadTrimTrailingBlanks},
    {"LFCR", STextBasedInterfaceSession::kReadTrimTrailingLineEnds},
};

// A fixed set, independent of the locale, that also takes a negative char without trouble. The
// leading trim in FinishRead tests a smaller set, without vertical tab and form feed.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// ASCII only: bus texts must not change with the process locale.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Parses a comma list of procedure words: the OR of their flags, and the
// words that matched, joined by commas, as normalised.
template <std::size_t N>
int32_t ParseProc(std::string_view value, const SProcToken (&table)[N], bool skipBeforeEveryToken,
                  std::string& normalised) {
  // Unknown words are dropped without an error: "aA,XX,LF" gives the flags of aA and LF, and
  // normalised becomes "aA,LF". A repeated word sets its flag once but appears twice in
  // normalised.
  int32_t flags = 0;
  normalised.clear();
  std::size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < value.size() && IsSpace(value[pos])) ++pos;
  };
  // White space before the first word is skipped for both keys. Before later words it is skipped
  // only when asked, and white space after a word stays part of the token, so that "LF " matches
  // nothing.
  skipSpace();
  while (pos < value.size()) {
    if (skipBeforeEveryToken) skipSpace();
    std::size_t end = value.find(',', pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view token = value.substr(pos, end - pos);
    // Words found before the long one keep their effect, and the rest is not looked at:
    // "aA,ABCDEFGHIJ,LF" stops at the ten-character word and yields aA alone.
    if (token.size() > kMaxProcToken) break;
    for (const auto& t : table) {
      if (token == t.Word) {
        flags |= t.Flag;
        if (!normalised.empty()) normalised += ',';
        normalised += token;
        break;
      }
    }
    // After the last word end is value.size(), so pos passes the size and the loop ends. An empty
    // word between two commas matches nothing and is passed over.
    pos = end + 1;
  }
  return flags;
}

// Decimal integer as C's strtol reads it (leading white space, sign, digits
// up to the first other character), saturated at the int32 range. False when
// there are no digits.
bool ParseLeadingInt(const char* text, int32_t& out) {
  // The text must be zero-terminated, as no length is given. "+12.7" gives 12, while "V12" returns
  // false and leaves out untouched.
  const char* p = text;
  while (*p && IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  // One above the int32 maximum, because the negative range reaches one further: 2147483648
  // negated is exactly the int32 minimum.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamping at each digit keeps the next multiplication by ten far inside int64, however many
    // digits follow.
    if (value > kLimit) value = kLimit;
  }
  if (negative) value = -value;
  // Only a positive value can still be too large here: "2147483648" becomes 2147483647, while
  // "-99999999999" has already become -2147483648.
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  out = static_cast<int32_t>(value);
  return true;
}

// Where the text in [text, text + length) ends: its first zero byte, or
// length. Eight bytes a step where the byte order lets the lowest zero byte
// be found in a word, the last step overlapping the one before it: a usual
// reply is looked at in two or three steps.
std::size_t TextLength(const char* text, std::size_t length) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    // Texts shorter than one word go to the plain search below, since reading eight bytes would
    // pass their end.
    if (length >= sizeof(uint64_t)) {
      for (std::size_t at = 0;; at += sizeof(uint64_t)) {
        // Moves the last step back so that it ends at length. With length 11 the steps start at 0
        // and 3, the second covering bytes 3 to 10. A zero at index 9 is then byte 6 of that word:
        // its mark is bit 55, 55 / 8 is 6, and 3 + 6 gives 9.
        at = std::min(at, length - sizeof(uint64_t));
        uint64_t word = 0;
        std::memcpy(&word, text + at, sizeof word);
        // A bit in each zero byte; the lowest is exact (a borrow reaches only
        // the bytes above a zero one), and bytes before at are not zero.
        if (const uint64_t zeros = (word - kOnes) & ~word & kHighs)
          return at + static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
        if (at + sizeof(uint64_t) == length) return length;
      }
    }
  }
  return static_cast<std::size_t>(std::find(text, text + length, '\0') - text);
}

// A transformed command up to this long is built on the stack.
constexpr std::size_t kWriteTransformOnStack = 256;

// A command as text; none is empty.
std::string_view CommandTextOrEmpty(const char* command) {
  // The empty view has a null data pointer, which is why SOutgoing tests the length before it
  // calls memchr or memcpy.
  return command ? command : std::string_view();
}

// The mutex and the factory are local statics, built at first use, so a factory can be registered
// during the static initialisation of another source file.
std::mutex& FactoryMutex() {
  static std::mutex m;
  return m;
}

STextBasedInterfaceSession::CommandWindowFactory& Factory() {
  static STextBasedInterfaceSession::CommandWindowFactory f;  // guarded by FactoryMutex()
  return f;
}

}  // namespace

STextBasedInterfaceSession::STextBasedInterfaceSession(SInterface* owner, int32_t number,
                                                       std::string_view deviceName, SIniFileEx* ini)
    : SInterfaceSession(owner, number, deviceName, ini) {}

STextBasedInterfaceSession::~STextBasedInterfaceSession() = default;

void STextBasedInterfaceSession::SetCommandWindowFactory(CommandWindowFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

// The former records are destroyed here, while a running transfer holds a reference to the one it
// uses, so none may be running on them. A null record removes the default: transfers then use the
// constant record and the setters at the end do nothing.
void STextBasedInterfaceSession::SetDefaultOptions(std::unique_ptr<SWriteOptions> writeOptions,
                                                   std::unique_ptr<SReadOptions> readOptions) {
  writeOptions_ = std::move(writeOptions);
  readOptions_ = std::move(readOptions);
}

// Handles the two procedure keys and returns null for other names. The caller's help text gives
// way to the list of accepted words. Without a default record the key is still defined, but its
// value is neither parsed nor normalised.
SConfigKey* STextBasedInterfaceSession::DefineConfigKey(std::string_view name,
                                                        std::string_view value,
                                                        std::string_view /*help*/, bool apply) {
  std::string normalised;
  if (name.find(kWriteProcKey) != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kWriteProcHelp, apply);
    if (writeOptions_) {
      writeOptions_->Flags =
          static_cast<uint8_t>(ParseProc(value, kWriteTokens, false, normalised));
      // An open window keeps its own copy of the flags set through this call, so it has to be told
      // of the change; OpenCommandWindow does the same for a window opened later.
      if (SCommandWindow* window = GetCommandWindow())
        window->SetWriteOptions(writeOptions_->Flags);
      // The key ends up showing the words that took effect, not the text that was given.
      key->Value = normalised;
    }
    return key;
  }
  if (name.find(kReadProcKey) != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kReadProcHelp, apply);
    if (readOptions_) {
      // Only the lowest byte is replaced, so flags that a bus session keeps above it survive a
      // change of the key.
      readOptions_->Flags = (readOptions_->Flags & ~kReadProcFlagMask) |
                            ParseProc(value, kReadTokens, true, normalised);
      if (SCommandWindow* window = GetCommandWindow()) window->SetReadOptions(readOptions_->Flags);
      key->Value = normalised;
    }
    return key;
  }
  return nullptr;
}

// Reuses the window already attached, or else makes one with the registered factory. Returns null
// when no factory is registered or no window is attached afterwards.
SCommandWindow* STextBasedInterfaceSession::OpenCommandWindow(void* owner) {
  if (!GetCommandWindow()) {
    CommandWindowFactory factory;
    {
      std::lock_guard lock(FactoryMutex());
      // The factory is copied under the lock and called after its release, so a factory that
      // itself reaches SetCommandWindowFactory does not block on this mutex.
      factory = Factory();
    }
    if (!factory) return nullptr;
    AttachCommandWindow(factory(owner, *this));
  }
  SCommandWindow* window = GetCommandWindow();
  if (!window) return nullptr;
  // The flags are handed over only when both default records exist; with just one of them the
  // window keeps the flags it has.
  if (writeOptions_ && readOptions_) {
    window->SetWriteOptions(writeOptions_->Flags);
    window->SetReadOptions(readOptions_->Flags);
  }
  window->Show();
  return window;
}

// Gives the caller a record of its own to alter for single transfers. The session's defaults are
// copied only when asked for and present; otherwise the record has its initial values.
std::unique_ptr<STextBasedInterfaceSession::SWriteOptions>
STextBasedInterfaceSession::NewWriteOptions(bool copy) {
  auto options = std::make_unique<SWriteOptions>();
  if (copy && writeOptions_) {
    options->Flags = writeOptions_->Flags;
    options->Option = writeOptions_->Option;
    options->Mode = writeOptions_->Mode;
  }
  return options;
}

std::unique_ptr<STextBasedInterfaceSession::SReadOptions>
STextBasedInterfaceSession::NewReadOptions(bool copy) {
  auto options = std::make_unique<SReadOptions>();
  if (copy && readOptions_) {
    options->Flags = readOptions_->Flags;
    options->BufferSize = readOptions_->BufferSize;
    options->Mode = readOptions_->Mode;
    options->Option = readOptions_->Option;
  }
  return options;
}

// The base session has no bus, so its transfers report failure until a bus session supplies them.
bool STextBasedInterfaceSession::RawWrite(const char*, std::size_t, const SWriteOptions&) {
  return false;
}

bool STextBasedInterfaceSession::RawRead(char*, std::size_t&, const SReadOptions&) { return false; }

// Sends and then reads, with no read after a failed write. written tells Query which half failed,
// so a replacement must set it to true once the command has gone, even when the reply then fails.
bool STextBasedInterfaceSession::RawQuery(const char* bytes, std::size_t count,
                                          const SWriteOptions& writeOptions, char* buffer,
                                          std::size_t& length, const SReadOptions& readOptions,
                                          bool& written) {
  written = RawWrite(bytes, count, writeOptions);
  return written && RawRead(buffer, length, readOptions);
}

std::string STextBasedInterfaceSession::GetLastErrorText() { return {}; }

bool STextBasedInterfaceSession::Write(const char* bytes, std::size_t length,
                                       const SWriteOptions* options) {
  std::lock_guard lock(ioMutex_);
  return WriteHeld(bytes, length, options);
}

// A usual command is transformed on the stack: a query allocates nothing.
class STextBasedInterfaceSession::SOutgoing {
public:
  // Without flags no copy is made and Bytes() is the caller's pointer, so the caller's bytes must
  // outlive this object. Zero bytes within the length are then sent as they are.
  SOutgoing(const char* bytes, std::size_t length, uint8_t flags) : bytes_(bytes), length_(length) {
    if (flags != 0) Transform(flags);
  }
  // After a transform bytes_ may point into onStack_ of this very object, so a copied object would
  // point into the storage of another.
  SOutgoing(const SOutgoing&) = delete;
  SOutgoing& operator=(const SOutgoing&) = delete;

  // None when there was no memory for the transform.
  const char* Bytes() const { return bytes_; }
  std::size_t Length() const { return length_; }

private:
  // Out of line: most sessions send their commands as they stand.
  __attribute__((noinline)) void Transform(uint8_t flags) {
    // A transform ends at a zero byte.
    if (length_ > 0) {
      if (const void* zero = std::memchr(bytes_, '\0', length_))
        length_ = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes_);
    }
    char* out = onStack_;
    // The two extra bytes are room for both line ends. A command of 254 characters still fits the
    // 256 bytes on the stack; one of 255 goes to the heap.
    if (length_ + 2 > sizeof onStack_) {
      try {
        onHeap_.resize(length_ + 2);
      } catch (const std::bad_alloc&) {
        bytes_ = nullptr;
        return;
      }
      out = onHeap_.data();
    }
    // When both case flags are set, lower case wins here, whereas FinishRead lets upper case win
    // for a reply.
    if (flags & kWriteLowerCase) {
      for (std::size_t i = 0; i < length_; ++i) out[i] = ToLower(bytes_[i]);
    } else if (flags & kWriteUpperCase) {
      for (std::size_t i = 0; i < length_; ++i) out[i] = ToUpper(bytes_[i]);
    } else if (length_ > 0) {
      std::memcpy(out, bytes_, length_);
    }
    if (flags & kWriteAddLF) out[length_++] = '\n';
    if (flags & kWriteAddCR) out[length_++] = '\r';
    // Set last, because the loops above still read the caller's text through bytes_.
    bytes_ = out;
  }

  const char* bytes_;
  std::size_t length_;
  char onStack_[kWriteTransformOnStack];
  std::vector<char> onHeap_;
};

namespace text_session {
// What a session without default records transfers with.
constinit const STextBasedInterfaceSession::SWriteOptions kNoWriteTransform;
constinit const STextBasedInterfaceSession::SReadOptions kNoReadTransform;
}  // namespace text_session

// Inline, as the two below: every exchange asks.
inline const STextBasedInterfaceSession::SWriteOptions& STextBasedInterfaceSession::WriteOptionsOr(
    const SWriteOptions* options) const {
  // A caller's record replaces the default as a whole; nothing is merged. A caller who wants to
  // change one field starts from NewWriteOptions(true), or NewReadOptions(true) for a read.
  return options ? *options : (writeOptions_ ? *writeOptions_ : text_session::kNoWriteTransform);
}

inline const STextBasedInterfaceSession::SReadOptions& STextBasedInterfaceSession::ReadOptionsOr(
    const SReadOptions* options) const {
  return options ? *options : (readOptions_ ? *readOptions_ : text_session::kNoReadTransform);
}

// Needs ioMutex_ held. The window shows the command as transformed, and before it is sent, so that
// an error line follows the command it belongs to.
bool STextBasedInterfaceSession::WriteHeld(const char* bytes, std::size_t length,
                                           const SWriteOptions* options) {
  const SWriteOptions& opts = WriteOptionsOr(options);
  const SOutgoing out(bytes, length, opts.Flags);
  if (!out.Bytes()) return false;
  SCommandWindow* window = GetCommandWindow();
  if (window) window->LogWrite(out.Bytes(), out.Length(), (opts.Flags & kWriteShowBinary) != 0);
  const bool ok = RawWrite(out.Bytes(), out.Length(), opts);
  if (window && !ok) window->LogError(GetLastErrorText());
  if (ok) TransferWent(STransfer::kWrite);
  return ok;
}

bool STextBasedInterfaceSession::Read(char* buffer, std::size_t& length,
                                      const SReadOptions* options) {
  std::lock_guard lock(ioMutex_);
  return ReadHeld(buffer, length, options);
}

// Needs ioMutex_ held. On entry length is the room in buffer, including the terminating zero; on
// return it is the length of the text without it.
bool STextBasedInterfaceSession::ReadHeld(char* buffer, std::size_t& length,
                                          const SReadOptions* options) {
  const SReadOptions& opts = ReadOptionsOr(options);
  if (!buffer || length == 0) return false;  // no room even for the terminating zero
  // RawRead overwrites length with what it received, and FinishRead still needs the room to place
  // the zero.
  const std::size_t capacity = length;
  const bool ok = RawRead(buffer, length, opts);
  return FinishRead(buffer, length, capacity, ok, opts);
}

// The common end of ReadHeld and Query. Both refuse a capacity of zero beforehand, so capacity - 1
// cannot wrap and buffer[0] exists. A failed read leaves an empty text, so a caller who ignores
// the result sees no stale bytes.
bool STextBasedInterfaceSession::FinishRead(char* buffer, std::size_t& length, std::size_t capacity,
                                            bool ok, const SReadOptions& opts) {
  SCommandWindow* window = GetCommandWindow();
  if (!ok) {
    if (window) window->LogError(GetLastErrorText());
    buffer[0] = '\0';
    length = 0;
  } else {
    TransferWent(STransfer::kRead);
  }
  // With room for 16 bytes and 16 received, the last byte gives way to the zero and length becomes
  // 15.
  if (length >= capacity) length = capacity - 1;  // a bus session must leave room for the zero
  buffer[length] = '\0';
  // Without flags a reply keeps its zero bytes, and length alone tells where it ends.
  if (opts.Flags != 0) {
    // A text reply ends at its first zero byte.
    length = TextLength(buffer, length);
    if (opts.Flags & kReadTrimLeading) {
      std::size_t skip = 0;
      while (skip < length && (buffer[skip] == ' ' || buffer[skip] == '\t' ||
                               buffer[skip] == '\n' || buffer[skip] == '\r'))
        ++skip;
      if (skip > 0) {
        // Source and target overlap, which memmove allows and memcpy does not. The zero is not
        // moved along, so it is written again at the new end.
        std::memmove(buffer, buffer + skip, length - skip);
        length -= skip;
        buffer[length] = '\0';
      }
    }
    // Blanks and line ends are taken off in whatever order they stand. With both flags "1.5 \r\n"
    // shrinks from 6 characters to "1.5"; with line ends alone it stops at "1.5 ", and with blanks
    // alone the final '\n' stops it at once.
    while (length > 0) {
      const char c = buffer[length - 1];
      const bool blank = (c == ' ' || c == '\t') && (opts.Flags & kReadTrimTrailingBlanks);
      const bool lineEnd = (c == '\n' || c == '\r') && (opts.Flags & kReadTrimTrailingLineEnds);
      if (!blank && !lineEnd) break;
      buffer[--length] = '\0';
    }
    if (opts.Flags & (kReadLowerCase | kReadUpperCase)) {
      for (std::size_t i = 0; i < length; ++i)
        buffer[i] = (opts.Flags & kReadUpperCase) ? ToUpper(buffer[i]) : ToLower(buffer[i]);
    }
  }
  if (window) window->LogRead(buffer, length, (opts.Flags & kReadShowBinary) != 0);
  return ok;
}

// Prints a failure once until ForgetFailureLines clears it. Texts that vary between repeats can
// share a fold, which then stands for them in the comparison: with fold "timeout", "timeout after
// 501 ms" is printed and a following "timeout after 502 ms" is not.
void STextBasedInterfaceSession::LogFailedTransfer(STransfer transfer, const char* source,
                                                   const std::string& text, std::string_view fold) {
  {
    const std::lock_guard lock(failureLinesMutex_);
    const auto line = std::make_pair(transfer, fold.empty() ? text : std::string(fold));
    if (std::find(failureLines_.begin(), failureLines_.end(), line) != failureLines_.end()) return;
    // The list is bounded. Once it is full, a new failure is still printed but not remembered, so
    // its repeats are printed too.
    if (failureLines_.size() < kMostFailureLines) failureLines_.push_back(line);
    anyFailureLines_.store(true);
  }
  // Printed after the lock is released, so a slow log does not hold up other threads that need the
  // list.
  SMailBox::Print(ServerLog, source, mlError, text);
}

// Clears the lines of one direction only: forgetting writes leaves read failures suppressed. A
// forgotten failure is printed again when it next occurs.
void STextBasedInterfaceSession::ForgetFailureLines(STransfer transfer) {
  const std::lock_guard lock(failureLinesMutex_);
  std::erase_if(failureLines_, [&](const auto& line) { return line.first == transfer; });
  anyFailureLines_.store(!failureLines_.empty());
}

bool STextBasedInterfaceSession::WriteString(const char* command, const SWriteOptions* options) {
  const std::string_view text = CommandTextOrEmpty(command);
  return Write(text.data(), text.size(), options);
}

// bufferSize counts the terminating zero, and longer text is cut without an error: with 8, "VOLT
// 12.50" goes out as "VOLT 12". A size of zero or less, or a null format, leaves an empty command,
// which is still passed on.
bool STextBasedInterfaceSession::WriteFormatted(const SWriteOptions* options, int bufferSize,
                                                const char* format, ...) {
  std::vector<char> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 1), '\0');
  if (bufferSize > 0 && format) {
    const SCLocaleScope cLocale;  // numbers go to the instrument with '.'
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
  }
  return WriteString(buffer.data(), options);
}

int32_t STextBasedInterfaceSession::ReadInt(int32_t def, const SReadOptions* options) {
  std::lock_guard lock(ioMutex_);
  return ReadIntHeld(def, options);
}

int32_t STextBasedInterfaceSession::ReadIntHeld(int32_t def, const SReadOptions* options) {
  // One byte more than the longest reply wanted, for the zero that ParseLeadingInt relies on to
  // stop.
  char buffer[kIntReplyLength + 1];
  std::size_t length = sizeof buffer;
  if (!ReadHeld(buffer, length, options)) return def;
  int32_t value = def;
  // A reply without a number is no value: the caller's default tells it apart from 0.
  return ParseLeadingInt(buffer, value) ? value : def;
}

std::string STextBasedInterfaceSession::ReadString(const SReadOptions* options) {
  std::lock_guard lock(ioMutex_);
  return ReadStringHeld(options);
}

std::string STextBasedInterfaceSession::ReadStringHeld(const SReadOptions* options) {
  // Follows the same precedence as ReadOptionsOr, as the buffer must be sized before ReadHeld
  // picks the record.
  const SReadOptions* opts = options ? options : readOptions_.get();
  const int32_t size = opts ? opts->BufferSize : kDefaultReadBufferSize;
  // No read is made in this case, so a reply already on its way stays unread. The empty result
  // looks the same as a failed read or an empty reply.
  if (size <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(size));
  std::size_t length = buffer.size();
  if (!ReadHeld(buffer.data(), length, options)) return {};
  return std::string(buffer.data(), length);
}

bool STextBasedInterfaceSession::Query(const char* command, char* buffer, std::size_t& length,
                                       const SWriteOptions* writeOptions,
                                       const SReadOptions* readOptions) {
  return Query(CommandTextOrEmpty(command), buffer, length, writeOptions, readOptions);
}

// Sends and reads through RawQuery under one lock, so a bus session can do both in a single
// exchange. The result is true only when both halves went.
bool STextBasedInterfaceSession::Query(std::string_view command, char* buffer, std::size_t& length,
                                       const SWriteOptions* writeOptions,
                                       const SReadOptions* readOptions) {
  std::lock_guard lock(ioMutex_);
  // No room for a reply: the command still goes, as a write.
  if (!buffer || length == 0) {
    WriteHeld(command.data(), command.size(), writeOptions);
    return false;
  }
  const SWriteOptions& wopts = WriteOptionsOr(writeOptions);
  const SReadOptions& ropts = ReadOptionsOr(readOptions);
  const SOutgoing out(command.data(), command.size(), wopts.Flags);
  if (!out.Bytes()) return false;
  SCommandWindow* window = GetCommandWindow();
  if (window) window->LogWrite(out.Bytes(), out.Length(), (wopts.Flags & kWriteShowBinary) != 0);
  const std::size_t capacity = length;
  bool written = false;
  const bool ok = RawQuery(out.Bytes(), out.Length(), wopts, buffer, length, ropts, written);
  // FinishRead does not run after a failed write, so buffer and length hold what RawQuery left in
  // them; only a failed read gives an empty text.
  if (!written) {
    if (window) window->LogError(GetLastErrorText());
    return false;
  }
  // The command did go out, so the write is reported even when the reply failed; FinishRead
  // reports the read.
  TransferWent(STransfer::kWrite);
  return FinishRead(buffer, length, capacity, ok, ropts);
}

// Holds the lock over both halves, so no other thread can take the reply. It goes through RawWrite
// and RawRead, not RawQuery, so a bus session's own RawQuery has no effect here or in QueryInt.
std::string STextBasedInterfaceSession::QueryString(const char* command,
                                                    const SWriteOptions* writeOptions,
                                                    const SReadOptions* readOptions) {
  const std::string_view text = CommandTextOrEmpty(command);
  std::lock_guard lock(ioMutex_);
  if (!WriteHeld(text.data(), text.size(), writeOptions)) return {};
  return ReadStringHeld(readOptions);
}

// def stands for a failed write, a failed read and a reply without a number alike, so choose one
// the instrument cannot send.
int32_t STextBasedInterfaceSession::QueryInt(const char* command, int32_t def,
                                             const SWriteOptions* writeOptions,
                                             const SReadOptions* readOptions) {
  const std::string_view text = CommandTextOrEmpty(command);
  std::lock_guard lock(ioMutex_);
  if (!WriteHeld(text.data(), text.size(), writeOptions)) return def;
  return ReadIntHeld(def, readOptions);
}

// This and the setters below change the default records only: they do nothing when there is none,
// and a transfer given its own record does not see them.
void STextBasedInterfaceSession::SetWriteMode(uint8_t mode) {
  if (writeOptions_) writeOptions_->Mode = mode;
}

void STextBasedInterfaceSession::SetReadMode(uint8_t mode) {
  if (readOptions_) readOptions_->Mode = mode;
}

void STextBasedInterfaceSession::SetWriteOption(uint8_t option) {
  if (writeOptions_) writeOptions_->Option = option;
}

void STextBasedInterfaceSession::SetReadOption(uint8_t option) {
  if (readOptions_) readOptions_->Option = option;
}

// Sizes the buffer that ReadStringHeld allocates, zero byte included: 100 leaves room for 99
// characters. Read and ReadInt bring their own buffers.
void STextBasedInterfaceSession::SetReadBufferSize(int32_t size) {
  if (readOptions_) readOptions_->BufferSize = size;
}
