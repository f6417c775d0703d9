/*
 * Supplies error texts and the two fixed errors. Equality compares data pointers, so ErrEOF and
 * ErrTimeout each return one static object; a fresh one would never match.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

const std::string& Error::Text() const {
  static const std::string none;
  return data_ ? data_->text : none;
}

const Error& ErrEOF() {
  static const Error eof = Error::New("EOF");
  return eof;
}

const Error& ErrTimeout() {
  static const Error timeout = Error::New("i/o timeout");
  return timeout;
}

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

Error ErrnoError(const std::string& context, int err) {
  return Error::New(context + ": " + std::strerror(err));
}

}  // namespace platform
