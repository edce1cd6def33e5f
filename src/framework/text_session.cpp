#include "framework/text_session.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/c_locale.h"

namespace {

constexpr std::string_view kWriteProcKey = "TextWriteProc";
constexpr std::string_view kReadProcKey = "TextReadProc";
constexpr std::string_view kWriteProcHelp = "Comma-separated\naA,Aa,CR,LF";
constexpr std::string_view kReadProcHelp = "Comma-separated\naA,Aa,_A,A_,LFCR";
// A longer token ends the parsing of a procedure key.
constexpr std::size_t kMaxProcToken = 9;
// Read flags live in the lowest byte; the rest belongs to the bus session.
constexpr int32_t kReadProcFlagMask = 0xFF;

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
  int32_t flags = 0;
  normalised.clear();
  std::size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < value.size() && IsSpace(value[pos])) ++pos;
  };
  skipSpace();
  while (pos < value.size()) {
    if (skipBeforeEveryToken) skipSpace();
    std::size_t end = value.find(',', pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view token = value.substr(pos, end - pos);
    if (token.size() > kMaxProcToken) break;
    for (const auto& t : table) {
      if (token == t.Word) {
        flags |= t.Flag;
        if (!normalised.empty()) normalised += ',';
        normalised += token;
        break;
      }
    }
    pos = end + 1;
  }
  return flags;
}

// Decimal integer as C's strtol reads it (leading white space, sign, digits
// up to the first other character), saturated at the int32 range. False when
// there are no digits.
bool ParseLeadingInt(const char* text, int32_t& out) {
  const char* p = text;
  while (*p && IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  int64_t value = 0;
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > kLimit) value = kLimit;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  out = static_cast<int32_t>(value);
  return true;
}

// A transformed command up to this long is built on the stack.
constexpr std::size_t kWriteTransformOnStack = 256;

// A command as text; none is empty.
std::string_view CommandTextOrEmpty(const char* command) {
  return command ? command : std::string_view();
}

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

void STextBasedInterfaceSession::SetDefaultOptions(std::unique_ptr<SWriteOptions> writeOptions,
                                                   std::unique_ptr<SReadOptions> readOptions) {
  writeOptions_ = std::move(writeOptions);
  readOptions_ = std::move(readOptions);
}

SConfigKey* STextBasedInterfaceSession::DefineConfigKey(std::string_view name,
                                                        std::string_view value,
                                                        std::string_view /*help*/, bool apply) {
  std::string normalised;
  if (name.find(kWriteProcKey) != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kWriteProcHelp, apply);
    if (writeOptions_) {
      writeOptions_->Flags =
          static_cast<uint8_t>(ParseProc(value, kWriteTokens, false, normalised));
      if (SCommandWindow* window = GetCommandWindow())
        window->SetWriteOptions(writeOptions_->Flags);
      key->Value = normalised;
    }
    return key;
  }
  if (name.find(kReadProcKey) != std::string_view::npos) {
    SConfigKey* key = SInterfaceSession::DefineConfigKey(name, value, kReadProcHelp, apply);
    if (readOptions_) {
      readOptions_->Flags = (readOptions_->Flags & ~kReadProcFlagMask) |
                            ParseProc(value, kReadTokens, true, normalised);
      if (SCommandWindow* window = GetCommandWindow()) window->SetReadOptions(readOptions_->Flags);
      key->Value = normalised;
    }
    return key;
  }
  return nullptr;
}

SCommandWindow* STextBasedInterfaceSession::OpenCommandWindow(void* owner) {
  if (!GetCommandWindow()) {
    CommandWindowFactory factory;
    {
      std::lock_guard lock(FactoryMutex());
      factory = Factory();
    }
    if (!factory) return nullptr;
    AttachCommandWindow(factory(owner, *this));
  }
  SCommandWindow* window = GetCommandWindow();
  if (!window) return nullptr;
  if (writeOptions_ && readOptions_) {
    window->SetWriteOptions(writeOptions_->Flags);
    window->SetReadOptions(readOptions_->Flags);
  }
  window->Show();
  return window;
}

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

bool STextBasedInterfaceSession::RawWrite(const char*, std::size_t, const SWriteOptions&) {
  return false;
}

bool STextBasedInterfaceSession::RawRead(char*, std::size_t&, const SReadOptions&) { return false; }

std::string STextBasedInterfaceSession::GetLastErrorText() { return {}; }

bool STextBasedInterfaceSession::Write(const char* bytes, std::size_t length,
                                       const SWriteOptions* options) {
  std::lock_guard lock(ioMutex_);
  return WriteHeld(bytes, length, options);
}

bool STextBasedInterfaceSession::WriteHeld(const char* bytes, std::size_t length,
                                           const SWriteOptions* options) {
  static const SWriteOptions kNoTransform;
  const SWriteOptions& opts = options ? *options : (writeOptions_ ? *writeOptions_ : kNoTransform);
  // A usual command is transformed on the stack: a query allocates nothing.
  char onStack[kWriteTransformOnStack];
  std::vector<char> onHeap;
  if (opts.Flags != 0) {
    // A transform ends at a zero byte.
    if (length > 0) {
      if (const void* zero = std::memchr(bytes, '\0', length))
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    }
    char* out = onStack;
    if (length + 2 > sizeof onStack) {
      try {
        onHeap.resize(length + 2);
      } catch (const std::bad_alloc&) {
        return false;
      }
      out = onHeap.data();
    }
    if (opts.Flags & kWriteLowerCase) {
      for (std::size_t i = 0; i < length; ++i) out[i] = ToLower(bytes[i]);
    } else if (opts.Flags & kWriteUpperCase) {
      for (std::size_t i = 0; i < length; ++i) out[i] = ToUpper(bytes[i]);
    } else if (length > 0) {
      std::memcpy(out, bytes, length);
    }
    if (opts.Flags & kWriteAddLF) out[length++] = '\n';
    if (opts.Flags & kWriteAddCR) out[length++] = '\r';
    bytes = out;
  }
  SCommandWindow* window = GetCommandWindow();
  if (window) window->LogWrite(bytes, length, (opts.Flags & kWriteShowBinary) != 0);
  const bool ok = RawWrite(bytes, length, opts);
  if (window && !ok) window->LogError(GetLastErrorText());
  return ok;
}

bool STextBasedInterfaceSession::Read(char* buffer, std::size_t& length,
                                      const SReadOptions* options) {
  std::lock_guard lock(ioMutex_);
  return ReadHeld(buffer, length, options);
}

bool STextBasedInterfaceSession::ReadHeld(char* buffer, std::size_t& length,
                                          const SReadOptions* options) {
  static const SReadOptions kNoTransform;
  const SReadOptions& opts = options ? *options : (readOptions_ ? *readOptions_ : kNoTransform);
  if (!buffer || length == 0) return false;  // no room even for the terminating zero
  const std::size_t capacity = length;
  bool ok = RawRead(buffer, length, opts);
  SCommandWindow* window = GetCommandWindow();
  if (!ok) {
    if (window) window->LogError(GetLastErrorText());
    buffer[0] = '\0';
    length = 0;
  }
  if (length >= capacity) length = capacity - 1;  // a bus session must leave room for the zero
  buffer[length] = '\0';
  if (opts.Flags != 0) {
    // A text reply ends at its first zero byte.
    if (const void* zero = std::memchr(buffer, '\0', length))
      length = static_cast<std::size_t>(static_cast<const char*>(zero) - buffer);
    if (opts.Flags & kReadTrimLeading) {
      std::size_t skip = 0;
      while (skip < length && (buffer[skip] == ' ' || buffer[skip] == '\t' ||
                               buffer[skip] == '\n' || buffer[skip] == '\r'))
        ++skip;
      if (skip > 0) {
        std::memmove(buffer, buffer + skip, length - skip);
        length -= skip;
        buffer[length] = '\0';
      }
    }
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

bool STextBasedInterfaceSession::WriteString(const char* command, const SWriteOptions* options) {
  const std::string_view text = CommandTextOrEmpty(command);
  return Write(text.data(), text.size(), options);
}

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
  const SReadOptions* opts = options ? options : readOptions_.get();
  const int32_t size = opts ? opts->BufferSize : kDefaultReadBufferSize;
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

bool STextBasedInterfaceSession::Query(std::string_view command, char* buffer, std::size_t& length,
                                       const SWriteOptions* writeOptions,
                                       const SReadOptions* readOptions) {
  std::lock_guard lock(ioMutex_);
  if (!WriteHeld(command.data(), command.size(), writeOptions)) return false;
  return ReadHeld(buffer, length, readOptions);
}

std::string STextBasedInterfaceSession::QueryString(const char* command,
                                                    const SWriteOptions* writeOptions,
                                                    const SReadOptions* readOptions) {
  const std::string_view text = CommandTextOrEmpty(command);
  std::lock_guard lock(ioMutex_);
  if (!WriteHeld(text.data(), text.size(), writeOptions)) return {};
  return ReadStringHeld(readOptions);
}

int32_t STextBasedInterfaceSession::QueryInt(const char* command, int32_t def,
                                             const SWriteOptions* writeOptions,
                                             const SReadOptions* readOptions) {
  const std::string_view text = CommandTextOrEmpty(command);
  std::lock_guard lock(ioMutex_);
  if (!WriteHeld(text.data(), text.size(), writeOptions)) return def;
  return ReadIntHeld(def, readOptions);
}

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

void STextBasedInterfaceSession::SetReadBufferSize(int32_t size) {
  if (readOptions_) readOptions_->BufferSize = size;
}
