// The OS loader tests' platform: the discovery tests' one (image handle with the string package,
// storage models, empty lists, helpers for variables) plus the loader disks of loader_disks.h
// attached as fixed SATA disks or removable USB sticks, and the short-form paths of their loaders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bootmgr/osloader/os_loaders.h"
#include "common/layer_state.h"
#include "tests/discovery/discovery_fixture.h"
#include "tests/osloader/loader_disks.h"

namespace osloader_test {

using namespace discovery_test;

class OsLoaderTest : public DiscoveryTest {
 protected:
  ~OsLoaderTest() override { ReleaseNewOsLoaderOptions(); }

  EFI_HANDLE AddFixed(const std::string& image, uint16_t sataPort) {
    return storage.AddDisk(sim::storage::DiskImage::OpenFile(image, {.read_only = true}),
                           {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), sataPort)});
  }
  EFI_HANDLE AddStick(const std::string& image, uint8_t port) {
    return storage.AddUsbStick(sim::storage::DiskImage::OpenFile(image, {.read_only = true}),
                               sim::storage::PciPath({{0x14, 0}}), {port});
  }
  // The multi-loader disk on SATA port 0: its two partitions.
  void AddMultiDisk() {
    multi = AddFixed(Disks().Multi, 0);
    const std::vector<EFI_HANDLE> parts = PartitionsOf(multi);
    ASSERT_EQ(parts.size(), 2u);
    multiEsp = parts[0];
    multiData = parts[1];
  }

  // The hard-drive node that ends the partition's device path.
  Bytes HardDriveOf(EFI_HANDLE partition) {
    const Bytes path = PathOf(partition);
    return Bytes(path.end() - 4 - 42, path.end() - 4);
  }
  // The short form a loader option stores: the partition's hard-drive node, the file, End.
  Bytes ShortForm(EFI_HANDLE partition, const std::u16string& file) {
    return Path({HardDriveOf(partition), FileNode(file)});
  }
  // The full device path of a file on the partition.
  Bytes FullPath(EFI_HANDLE partition, const std::u16string& file) { return WithNode(PathOf(partition), FileNode(file)); }

  std::optional<Bytes> Global(const std::u16string& name) {
    const sim::Variable* v = platform.Variables().Find(name, EFI_GLOBAL_VARIABLE);
    return v != nullptr ? std::optional<Bytes>(v->data) : std::nullopt;
  }
  const sim::Variable* OsVariable(const std::u16string& name) {
    return platform.Variables().Find(name, OsLoaderVendorGuid);
  }
  void SetOsVariable(const std::u16string& name, const Bytes& data, uint32_t attributes = 3) {
    sim::ModelScope scope(platform);
    std::u16string n = name;
    ASSERT_EQ(platform.RuntimeServices()->SetVariable(reinterpret_cast<CHAR16*>(n.data()), &OsLoaderVendorGuid,
                                                      attributes, data.size(), const_cast<uint8_t*>(data.data())),
              EFI_SUCCESS);
  }
  void DeleteOsVariable(const std::u16string& name) {
    sim::ModelScope scope(platform);
    std::u16string n = name;
    platform.RuntimeServices()->SetVariable(reinterpret_cast<CHAR16*>(n.data()), &OsLoaderVendorGuid, 0, 0, nullptr);
  }
  void DeleteGlobal(const std::u16string& name) {
    sim::ModelScope scope(platform);
    std::u16string n = name;
    platform.RuntimeServices()->SetVariable(reinterpret_cast<CHAR16*>(n.data()), &EFI_GLOBAL_VARIABLE, 0, 0, nullptr);
  }
  static Bytes Order(std::initializer_list<uint16_t> numbers) {
    Bytes b;
    for (uint16_t n : numbers) Put16(b, n);
    return b;
  }
  // A record named `name` with `paths`, as decoding or creation leaves it.
  BootOption* Named(const std::u16string& name, const Bytes& paths, bool firmwareCreated = false, uint16_t number = 1) {
    BootOption* o = Stored(paths, firmwareCreated, number);
    const size_t bytes = (name.size() + 1) * 2;
    o->Description = static_cast<CHAR16*>(AllocBootPool(bytes));
    std::memcpy(o->Description, name.c_str(), bytes);
    return o;
  }
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> out;
    for (BootOption* o : Options()) out.push_back(Text16(o->Description));
    return out;
  }

  EFI_HANDLE multi = nullptr;
  EFI_HANDLE multiEsp = nullptr;
  EFI_HANDLE multiData = nullptr;
};

inline const std::u16string kWindows = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
inline const std::u16string kUbuntuShim = u"\\EFI\\ubuntu\\shimx64.efi";
inline const std::u16string kUbuntuGrub = u"\\EFI\\ubuntu\\grubx64.efi";
inline const std::u16string kFedoraShim = u"\\EFI\\fedora\\shim.efi";
inline const std::u16string kFedoraShimX64 = u"\\EFI\\fedora\\shimx64.efi";
inline const std::u16string kDefaultLoader = u"\\EFI\\BOOT\\BOOTX64.EFI";

inline Bytes Ours() { return Signed(0x4F420000); }

}  // namespace osloader_test
