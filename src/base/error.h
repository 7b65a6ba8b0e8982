// Results of operations that can fail. An Error carries the final text for the user; it is created
// where the failure is detected and passed up unchanged unless a caller replaces it on purpose.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zarmo {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that produces no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// A failure with one of the program's fixed texts.
inline std::unexpected<Error> failText(std::string_view text) { return fail(std::string(text)); }

}  // namespace zarmo
