#pragma once
// Fixed names for the values of an enum, kept in one table that serves both ways: writers look up
// a value's name, readers a name's value, so the two cannot drift apart.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora::kit {

template <class Enum>
struct Named {
  Enum value;
  std::string_view name;
};

template <class Enum, std::size_t N>
using Names = std::array<Named<Enum>, N>;

// The name of value; empty when the table has none.
template <class Enum, std::size_t N>
constexpr std::string_view name_of(const Names<Enum, N>& names, Enum value) {
  for (const auto& row : names) {
    if (row.value == value) return row.name;
  }
  return {};
}

// The value whose name is exactly name (case counts); none when no row has it.
template <class Enum, std::size_t N>
constexpr std::optional<Enum> value_of(const Names<Enum, N>& names, std::string_view name) {
  for (const auto& row : names) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

// The rows name every value from 0 to last, each once and in order: for a static_assert beside
// a table, so that a value added to the enum cannot go without a name.
template <class Enum, std::size_t N>
constexpr bool covers(const Names<Enum, N>& names, Enum last) {
  if (static_cast<std::size_t>(last) + 1 != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(names[i].value) != i || names[i].name.empty()) return false;
  }
  return true;
}

}  // namespace velmora::kit
