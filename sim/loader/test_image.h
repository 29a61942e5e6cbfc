// Test images: a short file whose bytes name a callable the test registered, and the subsystem
// the image claims to be (10 an application such as an OS loader or a SysPrep application,
// 11 a boot service driver such as a Driver#### driver or an option ROM, 12 a runtime driver).
//
// The file is "SIMTEST1\n<name>\n<subsystem>\n". Its entry point is the registered
// std::function, called with the image handle and the system table like any entry point.
//
//   registry.Register("os-loader", [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
//   std::vector<uint8_t> file = MakeTestImage("os-loader", kSubsystemEfiApplication);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/base.h"
#include "uefi/system_table.h"

namespace sim::loader {

using TestImageEntry = std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE*)>;

inline constexpr std::string_view kTestImageMagic = "SIMTEST1\n";
// A test image's file is never longer than this; anything longer is not one.
inline constexpr size_t kTestImageMaxSize = 512;

// The bytes of a test image naming `name` with `subsystem`.
std::vector<uint8_t> MakeTestImage(std::string_view name, uint16_t subsystem);

bool LooksLikeTestImage(std::span<const uint8_t> file);

// Reads a test image's name and subsystem. Returns EFI_SUCCESS; EFI_LOAD_ERROR when the file
// starts like a test image but does not hold together; EFI_UNSUPPORTED when the subsystem is not
// one of 10, 11, 12.
EFI_STATUS ParseTestImage(std::span<const uint8_t> file, std::string& name, uint16_t& subsystem);

// The callables that test images name.
class TestImageRegistry {
 public:
  void Register(std::string name, TestImageEntry entry) { entries_[std::move(name)] = std::move(entry); }
  void Unregister(const std::string& name) { entries_.erase(name); }
  // The registered callable, or nullptr.
  const TestImageEntry* Find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, TestImageEntry> entries_;
};

}  // namespace sim::loader
