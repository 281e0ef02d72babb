// MaybeType<Failure, T>: the result of every fallible operation.
//
// It holds either a value of T or a Failure, and a flag that tells which. Exactly one
// alternative is constructed at any time; destroying or reassigning the MaybeType
// destroys the live one. A default-constructed MaybeType holds the empty Failure and
// reports Failed(): callers that fill the result on every path overwrite it.
// MaybeType<Failure, void> has no payload; Vell::Ok() is its success.
//
// A MaybeType is created by the callee, moved to the caller and consumed there; it has
// no internal locking.
//
//   MaybeType<Failure, std::string> ReadName();
//   auto name = ReadName();
//   if (name.Failed()) return name.TakeFailure().AddContext("Reading the name");
//   Use(name.GetValue());
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "base/Failure.h"

namespace Vell {

template <typename E, typename T>
class MaybeType;

template <typename T>
class [[nodiscard]] MaybeType<Failure, T> {
 public:
  using ValueType = T;

  MaybeType() : failed_(true) { ::new (&failure_) Failure(); }
  MaybeType(const T& value) : failed_(false) { ::new (&value_) T(value); }
  MaybeType(T&& value) : failed_(false) { ::new (&value_) T(std::move(value)); }
  MaybeType(const Failure& failure) : failed_(true) { ::new (&failure_) Failure(failure); }
  MaybeType(Failure&& failure) : failed_(true) { ::new (&failure_) Failure(std::move(failure)); }
  // Converts a value of another type that T can be built from (a derived unique_ptr,
  // a string literal for std::string ...).
  template <typename U,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Failure> &&
                                        !std::is_same_v<std::decay_t<U>, MaybeType> &&
                                        std::is_constructible_v<T, U&&>>>
  MaybeType(U&& value) : failed_(false) {
    ::new (&value_) T(std::forward<U>(value));
  }

  MaybeType(const MaybeType& other) : failed_(other.failed_) {
    if (failed_) {
      ::new (&failure_) Failure(other.failure_);
    } else {
      ::new (&value_) T(other.value_);
    }
  }
  // The source's moved-from alternative stays constructed and is destroyed with it.
  MaybeType(MaybeType&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : failed_(other.failed_) {
    if (failed_) {
      ::new (&failure_) Failure(std::move(other.failure_));
    } else {
      ::new (&value_) T(std::move(other.value_));
    }
  }
  MaybeType& operator=(const MaybeType& other) {
    if (this != &other) {
      MaybeType copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  MaybeType& operator=(MaybeType&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      Destroy();
      failed_ = other.failed_;
      if (failed_) {
        ::new (&failure_) Failure(std::move(other.failure_));
      } else {
        ::new (&value_) T(std::move(other.value_));
      }
    }
    return *this;
  }
  ~MaybeType() { Destroy(); }

  bool Failed() const { return failed_; }
  bool Succeeded() const { return !failed_; }

  // Only valid on the live alternative.
  T& GetValue() & { return value_; }
  const T& GetValue() const& { return value_; }
  T TakeValue() { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }

  Failure& GetFailure() & { return failure_; }
  const Failure& GetFailure() const& { return failure_; }
  Failure TakeFailure() { return std::move(failure_); }

 private:
  void Destroy() {
    if (failed_) {
      failure_.~Failure();
    } else {
      value_.~T();
    }
  }

  union {
    Failure failure_;
    T value_;
  };
  bool failed_;
};

template <>
class [[nodiscard]] MaybeType<Failure, void> {
 public:
  using ValueType = void;

  // The empty Failure; see Ok() for success.
  MaybeType() = default;
  MaybeType(const Failure& failure) : failure_(failure), failed_(true) {}
  MaybeType(Failure&& failure) : failure_(std::move(failure)), failed_(true) {}

  static MaybeType Success() {
    MaybeType result;
    result.failed_ = false;
    return result;
  }

  bool Failed() const { return failed_; }
  bool Succeeded() const { return !failed_; }

  Failure& GetFailure() & { return failure_; }
  const Failure& GetFailure() const& { return failure_; }
  Failure TakeFailure() { return std::move(failure_); }

 private:
  Failure failure_;  // empty while succeeded
  bool failed_ = true;
};

// The success of an operation that returns nothing.
inline MaybeType<Failure, void> Ok() { return MaybeType<Failure, void>::Success(); }

}  // namespace Vell
