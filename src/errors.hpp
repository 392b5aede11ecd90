// Error types shared by every module, and the report of an error that ends
// the process.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace velmarond {

// The one catchable base of every failure the program raises on purpose.
class CatchableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class KeyError : public ValueError {
 public:
  using ValueError::ValueError;
};

class RangeError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class IOError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class OSError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

class ResourceExhaustedError : public CatchableError {
 public:
  using CatchableError::CatchableError;
};

// A misuse of an API by the program itself (a programming error).
class Defect : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The unqualified type name of an exception object ("ValueError").
std::string errorTypeName(const std::exception& e);

// The message and type name of an exception pointer.
std::string errorMessage(const std::exception_ptr& e);
std::string errorTypeName(const std::exception_ptr& e);

// "<message> [<type>]": what a catch-all that gives up a connection or a
// packet logs, so that a programming error (a Defect, bad_alloc) shows as
// what it is.
std::string describeError(const std::exception_ptr& e);

// The system's text for an error number; safe on every thread, unlike
// strerror.
std::string errnoText(int err);

// Writes "Error: unhandled exception: <message> [<type>]" to standard error
// and ends the process with status 1, at once, without clean-up.
[[noreturn]] void reportUnhandledAndExit(const std::exception_ptr& e);

}  // namespace velmarond
