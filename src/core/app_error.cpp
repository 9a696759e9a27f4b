// AppError constructors and JSON forms.
#include "core/app_error.h"

namespace ob {

AppError AppError::make(std::string code) {
  AppError e;
  e.code = std::move(code);
  return e;
}

// The text is copied into message, so the view need only stay valid during the call.
AppError AppError::with_source(std::string code, std::string_view source_text) {
  AppError e = make(std::move(code));
  e.message = std::string(source_text);
  return e;
}

AppError AppError::with_source(std::string code, const std::exception& source) {
  return with_source(std::move(code), std::string_view(source.what()));
}

AppError AppError::invalid_name(std::string name) {
  AppError e = make("invalid_name");
  e.message = std::move(name);
  return e;
}

// Works on a temporary and moves it out, so calls can be chained. Details that are not an object,
// null included, are replaced by a new one first; later members are added to it, and a repeated
// name overwrites its value. make("remote").with_status(404) ends with details {"status": 404}.
AppError AppError::with_detail(std::string_view member, std::uint64_t value) && {
  if (!details.is_object()) details = Json::object();
  details[std::string(member)] = value;
  return std::move(*this);
}

AppError AppError::with_status(std::uint16_t status) && { return std::move(*this).with_detail("status", status); }

AppError AppError::with_status(std::uint16_t status) const& { return AppError(*this).with_status(status); }

// Leaves the original untouched: the explicit copy is a temporary, which selects the && overload.
// Calling on *this directly would recurse into this one.
AppError AppError::with_detail(std::string_view member, std::uint64_t value) const& {
  return AppError(*this).with_detail(member, value);
}

AppError keychain_error(std::string_view store_text) { return AppError::with_source("keychain", store_text); }

// An absent message or null details leaves the member out instead of writing null.
OrderedJson app_error_to_json(const AppError& error) {
  OrderedJson out = OrderedJson::object();
  out["code"] = error.code;
  if (error.message) out["message"] = *error.message;
  if (!error.details.is_null()) out["details"] = OrderedJson(error.details);
  return out;
}

Json app_error_to_value(const AppError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  if (error.message) out["message"] = *error.message;
  if (!error.details.is_null()) out["details"] = error.details;
  return out;
}

void fail(std::string code) { throw AppError::make(std::move(code)); }

}  // namespace ob
