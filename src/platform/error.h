// Errors as values: empty means none; equality is identity.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;

  // A new error with its own identity. Fixed errors are made once and shared;
  // errors from the OS or a library are made where they happen.
  static Error New(std::string text) { return Error(std::make_shared<const std::string>(std::move(text))); }

  explicit operator bool() const { return text_ != nullptr; }
  const std::string& Text() const;
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  explicit Error(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

// The end of a stream; its text is "EOF".
const Error& ErrEOF();

// An error from errno, with the OS's message.
Error ErrnoError(int err);
Error ErrnoError(const std::string& context, int err);

// A value together with the error of the operation that produced it.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform
