#pragma once

#include <type_traits>
#include <utility>

namespace hotspot::testing {

// Replaces a process-wide seam for one scope, through its setter, and puts
// the value it replaced back on the way out, so that a test that fails half
// way leaves the next test the program's own value:
//
//     ScopedOverride platform_guard(set_platform, Platform::on_darwin);
//
// Every seam setter has the form `Value set_x(Value)` and returns the value
// it replaces; the value is taken as the setter's type, so that a
// std::filesystem::path can stand for a std::optional of one.
template <typename Value>
class ScopedOverride {
  public:
    using Setter = Value (*)(Value);

    ScopedOverride(Setter setter, std::type_identity_t<Value> value)
        : setter_(setter), previous_(setter(std::move(value))) {}
    ~ScopedOverride() { setter_(std::move(previous_)); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

  private:
    Setter setter_;
    Value previous_;
};

}  // namespace hotspot::testing
