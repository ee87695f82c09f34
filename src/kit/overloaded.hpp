#pragma once
// One callable made of several lambdas, for std::visit over a variant: each alternative goes to
// the lambda that takes it.

namespace velmora::kit {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace velmora::kit
