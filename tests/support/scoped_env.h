#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "util/env/env.h"

namespace qb::test {

// Sets (or, with nullopt, removes) a variable for one scope as the code under
// test and the children it starts see it, restoring it afterwards. The live
// environment stays as it is, so other threads may run meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : override_(name, std::move(value)) {}

 private:
  env::ScopedOverride override_;
};

// For a variable a library reads from the live environment itself (GLib's
// session bus address): sets it there too. Only while no other thread reads
// the environment.
class ScopedProcessEnv {
 public:
  ScopedProcessEnv(const char* name, std::optional<std::string> value)
      : name_(name), override_(name, value) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedProcessEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedProcessEnv(const ScopedProcessEnv&) = delete;
  ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
  env::ScopedOverride override_;
};

}  // namespace qb::test
