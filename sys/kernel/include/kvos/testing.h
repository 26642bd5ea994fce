// GoogleTest glue: a fixture base that starts a fresh system for every test
// and fails the test, with the verifier's report, on any violation.
#pragma once

#include <gtest/gtest.h>

#include "kvos/system.h"

namespace kvsys {

// Makes every violation a test failure on the spot (from any thread).
inline void InstallGTestViolationHook() {
  SetViolationHook([](const Violation& v) { ADD_FAILURE() << "verifier: " << v.rule << ": " << v.detail; });
}

class SystemTest : public ::testing::Test {
 protected:
  virtual SystemConfig Configure() { return SystemConfig{}; }
  void SetUp() override {
    Reset(Configure());
    InstallGTestViolationHook();
  }
  void TearDown() override {
    Shutdown();
    SetViolationHook(nullptr);
  }
};

}  // namespace kvsys
