/*
 * Builds errors as a chain of layers, where Sys makes the innermost one from an errno and Wrap
 * adds a phrase on top; text and number are found by walking down the chain.
 */
#include "base/error.h"

#include <errno.h>
#include <string.h>

#include <cctype>

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int LastErrno() { return errno; }

Error LastSysError() { return Error::Sys(LastErrno()); }

SavedErrno::SavedErrno() : saved_(errno) {}
SavedErrno::~SavedErrno() { errno = saved_; }

Error Error::Sys(int err) {
  Error e(ErrnoText(err));
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view phrase, Error cause) {
  Error e{std::string(phrase)};
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

int Error::Errno() const {
  // Wrap leaves errno_ at 0, so the search goes down until a layer has a number.
  if (errno_ != 0) return errno_;
  return cause_ ? cause_->Errno() : 0;
}

const std::string& Error::text_cache() const {
  if (text_.empty()) {
    text_ = cause_ ? message_ + ": " + cause_->Text() : message_;
  }
  return text_;
}

}  // namespace base
