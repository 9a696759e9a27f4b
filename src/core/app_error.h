// The one error value of the program: a code from a closed vocabulary, the source's text, and details.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ob {

// Objects of this type keep their members in byte order of the names: the form a command's rejection takes.
using Json = nlohmann::json;
// Records written directly as text keep their declared member order.
using OrderedJson = nlohmann::ordered_json;

struct AppError : std::exception {
  std::string code;
  std::optional<std::string> message;
  Json details;  // null when none

  // NOLINTNEXTLINE(bugprone-exception-escape): a null value is made without the throwing branch
  AppError() = default;
  static AppError make(std::string code);
  static AppError with_source(std::string code, std::string_view source_text);
  static AppError with_source(std::string code, const std::exception& source);
  static AppError invalid_name(std::string name);

  AppError with_status(std::uint16_t status) &&;
  AppError with_detail(std::string_view member, std::uint64_t value) &&;
  AppError with_status(std::uint16_t status) const&;
  AppError with_detail(std::string_view member, std::uint64_t value) const&;

  const char* what() const noexcept override { return code.c_str(); }
  bool operator==(const AppError& o) const { return code == o.code && message == o.message && details == o.details; }
};

AppError keychain_error(std::string_view store_text);

// Members in declared order (code, message, details); used inside records written as text.
OrderedJson app_error_to_json(const AppError& error);
// The framework's JSON value: members come out in byte order (code, details, message).
Json app_error_to_value(const AppError& error);

// Throws the AppError itself; bodies fail by throwing, the task root turns it into the rejection.
[[noreturn]] void fail(std::string code);

}  // namespace ob
