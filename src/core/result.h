// The core folder owns what every other folder leans on: errors as values (this header), logging,
// settings, paths confined to a home, processes, strings, scratch directories and background
// tasks. It depends on nothing else in the service.
//
// Errors as values. A Result<T> holds either a value or an Error; Status is Result<void>.
//
// Messages are short lower-case phrases; an outer message wraps an inner one after ": ",
// e.g. Error::Wrap("failed to send request", inner) -> "failed to send request: <inner>".
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace semsearch {

// What kind of failure this is, for callers that must tell failures apart (a timeout is
// retried, a missing record is not logged, a missing file is a 404, ...).
enum class ErrorKind {
  kGeneric,
  kNotFound,        // a file or path that does not exist
  kPermission,      // access refused
  kRecordNotFound,  // a database lookup that matched no row
  kTimeout,         // a time limit passed
  kInvalidArgument, // caller input that cannot be used
  kUnavailable,     // a remote service could not be reached at all (refused, no route, no DNS)
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // "context: inner", keeping the inner error's kind.
  static Error Wrap(std::string_view context, const Error& inner) {
    return Error(std::string(context) + ": " + inner.message_, inner.kind_);
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T& value() & { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(data_); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(data_) : std::move(fallback); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { assert(!ok_); return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace semsearch
