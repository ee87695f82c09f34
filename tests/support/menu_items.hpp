/*
 * Test helpers that build core::MenuItem values, each wrapping one alternative (label, command
 * item, check item, submenu or separator) and moving its text and children in.
 */
#pragma once
// Menu entries written as a test reads them: label("Dial"), item("Quit", MenuCommand::Quit), …

#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"

namespace velmora::testing::menu {

inline core::MenuItem label(std::string text) { return {core::MenuItem::Label{std::move(text)}}; }
inline core::MenuItem item(std::string text, core::MenuCommand command) {
  return {core::MenuItem::Item{std::move(text), command}};
}
inline core::MenuItem check(std::string text, core::MenuCommand command, bool checked) {
  return {core::MenuItem::Check{std::move(text), command, checked}};
}
// The children are moved into the submenu, so submenu("File", {item(...), separator()}) builds a
// whole tree in one expression.
inline core::MenuItem submenu(std::string text, std::vector<core::MenuItem> items) {
  return {core::MenuItem::Submenu{std::move(text), std::move(items)}};
}
inline core::MenuItem separator() { return {core::MenuItem::Separator{}}; }

}  // namespace velmora::testing::menu
