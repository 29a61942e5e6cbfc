// A powered-on platform with a small desktop-like PCI topology, and helpers to look at what the
// device models produced.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/loader/device_path_util.h"

namespace sim::devtest {

using devices::PathBytes;

machine::PciFunction Fn(uint8_t dev, uint8_t fn, uint32_t class_code, uint64_t attributes = 0,
                        uint16_t device_id = 0x1000);

// PciRoot(0): 00.0 host bridge, 02.0 display (onboard: embedded device + ROM), 14.0 xHCI,
// 19.0 network (onboard), 1C.0 PCI-to-PCI bridge -> bus 1: 00.0 network (add-in card), 00.1
// display (add-in), 1F.0 ISA bridge, 1F.3 audio. PciRoot(1) (buses 0x80..): 00.0 network.
std::vector<machine::PciRootBridge> DesktopTopology();

class DevicesTest : public ::testing::Test {
 protected:
  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();

  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid);
  PathBytes PathOf(EFI_HANDLE h);
  std::string Text(const PathBytes& path) { return sim::DevicePathText(loader::AsDevicePath(path)); }
  std::string TextOf(EFI_HANDLE h) { return Text(PathOf(h)); }
  std::vector<std::string> TextsWith(const EFI_GUID& guid);
  template <typename T>
  T* Proto(EFI_HANDLE h) {
    VOID* p = nullptr;
    return bs->HandleProtocol(h, &T::Guid, &p) == EFI_SUCCESS ? static_cast<T*>(p) : nullptr;
  }
  bool Has(EFI_HANDLE h, const EFI_GUID& guid) {
    VOID* p = nullptr;
    return bs->HandleProtocol(h, &guid, &p) == EFI_SUCCESS;
  }
  // A global variable's data and attributes (false when absent).
  bool Var(const char16_t* name, std::vector<uint8_t>& data, UINT32* attributes = nullptr);
  // The instances of a multi-instance console variable as text.
  std::vector<std::string> Instances(const char16_t* name);
  EFI_HANDLE Locate(const PathBytes& path, const EFI_GUID& guid, PathBytes* remaining = nullptr);
};

}  // namespace sim::devtest
