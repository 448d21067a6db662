// Error values shared by every layer of both daemons.
//
// An Error carries a text, an optional errno (kernel and system refusals keep
// theirs so callers can test it) and an optional cause. Wrapping with a
// context phrase yields "phrase: cause text", which is the text clients see.
// Errors are values: they are returned, never thrown.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

class [[nodiscard]] Error {
 public:
  // A plain error with a message and no errno.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A system refusal. Text() is the lower-case standard description of the
  // number, e.g. Error::Sys(EEXIST).Text() == "file exists".
  static Error Sys(int err);

  // The same error, described by the phrase: Text() == phrase + ": " + cause.
  // The errno of the cause stays visible through Errno().
  static Error Wrap(std::string_view phrase, Error cause);

  // The full text, context phrases included.
  const std::string& Text() const { return text_cache(); }

  // The errno of this error or of the innermost system error it wraps; 0 if none.
  int Errno() const;

  // The wrapped error, or nullptr for an innermost error.
  const Error* Cause() const { return cause_.get(); }

  // This layer's own message (the phrase for a wrapped error).
  const std::string& Message() const { return message_; }

 private:
  const std::string& text_cache() const;

  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
  mutable std::string text_;
};

// The lower-case standard description of an errno ("no such process").
std::string ErrnoText(int err);

// The errno the system call just made left on this thread. Every read of
// errno goes through here: call it right after the failed call, before
// anything else (a log line, an allocation, a destructor) can change it.
int LastErrno();

// The failed call's errno as an Error: Error::Sys(LastErrno()).
Error LastSysError();

// Keeps the thread's errno across a signal handler's system calls: taken
// at construction, put back at destruction. Async-signal-safe.
class SavedErrno {
 public:
  SavedErrno();
  ~SavedErrno();
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

}  // namespace base
