#pragma once
// Searching what a test captured from the log.
#include <string>

#include "test_support.h"

// Whether a logged text (of `level`, or of any level when it is negative)
// holds `text`.
inline bool Logged(const CaptureLog& log, const std::string& text, int level = -1) {
  for (const std::string& t : log.Texts(level))
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Whether a text (of `level`, or of any level when it is negative) was logged
// exactly as given.
inline bool LoggedExactly(const CaptureLog& log, const std::string& text, int level = -1) {
  for (const std::string& t : log.Texts(level))
    if (t == text) return true;
  return false;
}
