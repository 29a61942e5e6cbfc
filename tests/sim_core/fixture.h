// A fresh platform per test, and the tables the tests call through (as a driver would).
#pragma once

#include <gtest/gtest.h>

#include "sim/core/platform.h"

namespace sim_test {

class PlatformTest : public ::testing::Test {
 protected:
  explicit PlatformTest(sim::Platform::Options options = {})
      : platform_(std::move(options)),
        st_(platform_.SystemTable()),
        bs_(platform_.BootServices()),
        rt_(platform_.RuntimeServices()) {}

  sim::Platform platform_;
  EFI_SYSTEM_TABLE* st_;
  EFI_BOOT_SERVICES* bs_;
  EFI_RUNTIME_SERVICES* rt_;
};

// GUIDs for protocols that exist only in the tests.
inline constexpr EFI_GUID kProtoA = {0xA0000001, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kProtoB = {0xB0000002, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kProtoC = {0xC0000003, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 1, 2, 3, 5, 8, 13, 21}};

}  // namespace sim_test
