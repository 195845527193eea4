// Public header. The Exception family: every error the system raises on purpose derives from
// Exception, so that background handlers can tell it from a fault of the runtime.
#pragma once

#include <exception>
#include <string>

namespace qv {

class Exception : public std::exception {
 public:
  explicit Exception(std::string Msg) : FMessage(std::move(Msg)) {}
  const std::string& Message() const { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string FMessage;
};

class ESocketException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ESocketException"; }
};

// Arithmetic overflow of a checked conversion ("Integer overflow").
class EIntOverflow : public Exception {
 public:
  EIntOverflow() : Exception("Integer overflow") {}
  const char* ClassName() const override { return "EIntOverflow"; }
};

// A value outside the range of its target type ("Range check error").
class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
  const char* ClassName() const override { return "ERangeError"; }
};

// A text that does not convert to the value asked for.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EConvertError"; }
};

}  // namespace qv
