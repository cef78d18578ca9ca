/*
 * Changes an environment variable in the constructor and restores the earlier state in the
 * destructor, where an absent old value means the variable is removed again. Nested scopes for one
 * name must end in reverse order.
 */
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace hotspot::testing {

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // Copies the value before apply() runs, because setenv may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Only the pointer is kept, so the name must outlive this object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace hotspot::testing
