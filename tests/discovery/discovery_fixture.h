// The discovery tests' platform: the naming tests' one (image handle with the string package,
// HII database, storage models, empty lists) plus the disk images that the real tools built
// (a GPT disk on SATA port 0 and a FAT stick with serial number "STICK-7" on xHCI root port 3),
// Boot#### variables written as the firmware would have them, and the steps run on behalf of
// the driver.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bootmgr/discovery/discovery.h"
#include "bootmgr/loadoptions/load_options.h"
#include "bootmgr/steps/steps.h"
#include "tests/loadoptions/disks.h"
#include "tests/naming/naming_fixture.h"

namespace discovery_test {

using namespace naming_test;

inline Bytes MarkerPath() {
  Bytes payload(16);
  std::memcpy(payload.data(), &MISSING_DEVICE_MARKER_GUID, 16);
  return Path({Node(1, 4, payload)});
}
inline Bytes Signed(uint32_t signature) {
  Bytes b;
  Put32(b, signature);
  return b;
}

class DiscoveryTest : public NamingTest {
 protected:
  DiscoveryTest() {
    // As the image entry leaves the switches when "DfciDeviceMenuConfig" cannot be read.
    gBds.DfciDeviceMenuConfig[0][2] = 1;
    gBds.DfciDeviceMenuConfig[1][12] = 1;
    gBds.DfciDeviceMenuConfig[2][2] = 1;
    ResetSecureBootState();
  }
  ~DiscoveryTest() override { ResetSecureBootState(); }

  // The GPT disk (fixed) and the stick (removable); their handles.
  void AddTestDisks() {
    gpt = storage.AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                          {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
    stick = storage.AddUsbStick(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Stick, {.read_only = true}),
                                sim::storage::PciPath({{0x14, 0}}), {3});
    storage.AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(u"STICK-7"));
    esp = PartitionOf(gpt);
  }

  void SetGlobal(const std::u16string& name, const Bytes& data, uint32_t attributes = 7) {
    sim::ModelScope scope(platform);
    std::u16string n = name;
    ASSERT_EQ(platform.RuntimeServices()->SetVariable(reinterpret_cast<CHAR16*>(n.data()),
                                                      const_cast<EFI_GUID*>(&EFI_GLOBAL_VARIABLE), attributes,
                                                      data.size(), const_cast<uint8_t*>(data.data())),
              EFI_SUCCESS);
  }
  bool HasGlobal(const std::u16string& name) { return platform.Variables().Find(name, EFI_GLOBAL_VARIABLE) != nullptr; }
  void BootOrder(std::initializer_list<uint16_t> numbers) {
    Bytes b;
    for (uint16_t n : numbers) Put16(b, n);
    SetGlobal(u"BootOrder", b);
  }
  void SecureBoot(uint8_t value) {
    platform.Variables().PublishSecureBootState({.SecureBoot = value, .SetupMode = uint8_t(value ? 0 : 1)});
  }

  void Run(EFI_STATUS (*step)()) {
    sim::DriverScope driver(platform);
    step();
  }
  bool Matches(const BootOption* option, EFI_HANDLE handle) {
    DiscoveredDevice device{nullptr, nullptr, handle, kNoLegacyIndex, nullptr};
    sim::DriverScope driver(platform);
    return OptionPathsMatchDevice(option, &device);
  }
  // A record with `paths` as its file path list, as decoding leaves it.
  BootOption* Stored(const Bytes& paths, bool firmwareCreated = false, uint16_t number = 1) {
    BootOption* o = NewBootOption();
    o->FilePathList = static_cast<UINT8*>(AllocBootPool(paths.size()));
    std::memcpy(o->FilePathList, paths.data(), paths.size());
    o->FilePathListLength = paths.size();
    o->FirmwareCreated = firmwareCreated;
    o->OptionNumber = number;
    return o;
  }
  std::vector<BootOption*> Options() {
    std::vector<BootOption*> out;
    for (BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) out.push_back(o);
    return out;
  }
  std::vector<EFI_HANDLE> Devices() {
    std::vector<EFI_HANDLE> out;
    for (DiscoveredDevice* d = DiscoveredDeviceList.First; d != nullptr; d = d->Next) out.push_back(d->Handle);
    return out;
  }

  // The partitions below `disk`, by partition number.
  std::vector<EFI_HANDLE> PartitionsOf(EFI_HANDLE disk) {
    const Bytes diskPath = PathOf(disk);
    std::vector<std::pair<uint32_t, EFI_HANDLE>> found;
    std::vector<EFI_HANDLE> handles;
    {
      sim::ModelScope scope(platform);
      UINTN count = 0;
      EFI_HANDLE* buffer = nullptr;
      if (EFI_ERROR(platform.BootServices()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr,
                                                                &count, &buffer)))
        return {};
      handles.assign(buffer, buffer + count);
      platform.BootServices()->FreePool(buffer);
    }
    for (EFI_HANDLE h : handles) {
      const Bytes path = PathOf(h);
      // The disk's nodes, one hard-drive node (42 bytes), the End node.
      if (path.size() != diskPath.size() + 42 || std::memcmp(path.data(), diskPath.data(), diskPath.size() - 4) != 0)
        continue;
      const uint8_t* hd = path.data() + diskPath.size() - 4;
      if (hd[0] != 4 || hd[1] != 1) continue;
      found.push_back({uint32_t(hd[4] | hd[5] << 8 | hd[6] << 16 | hd[7] << 24), h});
    }
    std::sort(found.begin(), found.end());
    std::vector<EFI_HANDLE> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }

  EFI_HANDLE gpt = nullptr;
  EFI_HANDLE esp = nullptr;
  EFI_HANDLE stick = nullptr;
};

}  // namespace discovery_test
