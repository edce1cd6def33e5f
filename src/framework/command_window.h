#pragma once
// What a session needs of its terminal window. The window itself belongs to
// the user interface, which installs a factory for it; below the user
// interface a session simply has none.
#include <cstddef>
#include <cstdint>
#include <string_view>

class SCommandWindow {
public:
  virtual ~SCommandWindow() = default;

  // Echo of one exchange; binary asks for the bytes in hex.
  virtual void LogWrite(const char* bytes, std::size_t length, bool binary) = 0;
  virtual void LogRead(const char* bytes, std::size_t length, bool binary) = 0;
  virtual void LogError(std::string_view text) = 0;
  // Show the session's default transform flags.
  virtual void SetWriteOptions(uint8_t flags) = 0;
  virtual void SetReadOptions(int32_t flags) = 0;
  virtual void Show() = 0;
};
