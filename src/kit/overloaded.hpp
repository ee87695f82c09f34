#pragma once
// One callable made of several lambdas, for std::visit over a variant: each alternative goes to
// the lambda that takes it.

namespace velmora::kit {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// C++20 deduces this for an aggregate; clang before 17 (the fuzz build's) needs it said.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmora::kit
