// The account the end-to-end tests with --users share: alice, password "secret", and how they
// write the files they hand the service.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "access/accounts.hpp"

namespace camstream::e2e {

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// alice's hash of "secret", made once for the test program.
inline const std::string& aliceHash() {
  static const std::string hash = [] {
    Result<std::string> made = hashPassword("secret");
    EXPECT_TRUE(made.ok());
    return made.ok() ? made.value() : std::string();
  }();
  return hash;
}

}  // namespace camstream::e2e
