/*
 * Looks up values by id in one level's matches and hands them out as copies of the type asked for.
 * The readers all go through get(), which keeps an absent value (null) apart from one of another
 * type (abort). flag, text and count add required(), which notes the absence, while optional_text
 * and list take it as a normal result. A failed read still returns, so error() has to be checked
 * after the last one.
 */
#include "src/args/fields.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kiv::cli {
namespace {

// The case numbers are positions in the Value variant, so reordering its alternatives shifts these
// names without a compile error.
const char* type_name(const Value& value) {
  switch (value.index()) {
    case 0:
      return "bool";
    case 1:
      return "text";
    case 2:
      return "list of texts";
    default:
      return "unsigned integer";
  }
}

}  // namespace

ConversionError missing_subcommand() {
  return {ConversionError::Kind::kMissingSubcommand,
          "a subcommand is required but one was not provided"};
}

ConversionError invalid_subcommand(std::string_view name) {
  return {ConversionError::Kind::kInvalidSubcommand,
          fmt::format("the subcommand '{}' wasn't recognized", name)};
}

template <class T>
const T* Fields::get(std::string_view id, const char* wanted) {
  const Value* value = matches_.find(id);
  if (value == nullptr) return nullptr;
  // The match is exact and converts nothing: a stored count read as text ends in the abort below.
  const T* typed = std::get_if<T>(value);
  if (typed == nullptr) {
    std::fprintf(stderr,
                 "Mismatch between definition and access of `%.*s`. Could not downcast to "
                 "%s, need to downcast to %s\n",
                 static_cast<int>(id.size()), id.data(), wanted, type_name(*value));
    std::abort();
  }
  return typed;
}

template <class T>
T Fields::required(std::string_view id, const char* wanted) {
  if (const T* value = get<T>(id, wanted)) return *value;
  if (!error_) {
    error_ =
        ConversionError{ConversionError::Kind::kMissingArgument,
                        fmt::format("the following required argument was not provided: {}", id)};
  }
  return T{};
}

bool Fields::flag(std::string_view id) { return required<bool>(id, "bool"); }

std::string Fields::text(std::string_view id) { return required<std::string>(id, "text"); }

std::size_t Fields::count(std::string_view id) {
  return required<std::size_t>(id, "unsigned integer");
}

std::optional<std::string> Fields::optional_text(std::string_view id) {
  const auto* value = get<std::string>(id, "text");
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// An absent list reads as an empty one; nothing is recorded in error_.
std::vector<std::string> Fields::list(std::string_view id) {
  const auto* value = get<std::vector<std::string>>(id, "list of texts");
  return value ? *value : std::vector<std::string>{};
}

}  // namespace kiv::cli
