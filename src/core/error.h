#pragma once
// The project's one error type: an exception that carries the message text.
#include <stdexcept>
#include <string>

class SError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A number, unit or value text that could not be converted. Callers that
// report conversion errors differently from other failures catch this one.
class SConvertError : public SError {
public:
  using SError::SError;
};
