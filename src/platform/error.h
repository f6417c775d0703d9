// Errors as values: empty means none; equality is identity.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity. Fixed errors are made once and shared;
  // errors from the OS or a library are made where they happen.
  static Error New(std::string text) { return Error(std::make_shared<const Data>(Data{std::move(text), nullptr})); }
  // A new error of the kind `kind` (a fixed error): Is(kind) holds for it.
  static Error New(std::string text, const Error& kind) {
    return Error(std::make_shared<const Data>(Data{std::move(text), kind.data_}));
  }

  explicit operator bool() const { return data_ != nullptr; }
  const std::string& Text() const;
  bool operator==(const Error& other) const { return data_ == other.data_; }
  // Whether this error is `kind` or was made of that kind.
  bool Is(const Error& kind) const {
    return data_ && kind.data_ && (data_ == kind.data_ || data_->kind == kind.data_);
  }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Data> kind;
  };
  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

// The end of a stream; its text is "EOF".
const Error& ErrEOF();

// A wait that made no progress within its time limit; its text is
// "i/o timeout".
const Error& ErrTimeout();

// An error from errno, with the OS's message.
Error ErrnoError(int err);
Error ErrnoError(const std::string& context, int err);

// A value together with the error of the operation that produced it.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace platform
