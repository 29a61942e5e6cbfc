// The naming tests' platform: a boot manager image handle that carries the driver's own HII
// package list (as the image loader installs it), the HII database model, the storage models,
// and empty boot option lists. Device paths are built with the boot option tests' helpers.
//
//   NamingTest t;                       // strings registered unless told otherwise
//   EFI_HANDLE stick = t.UsbStickWithPartition(u"SERIAL-1");
//   BootOption* o = t.Option(t.FirstPartitionOf(stick));
//   NameBootOption(o);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/entry/driver_state.h"
#include "bootmgr/naming/naming.h"
#include "bootmgr/strings/boot_name_strings.h"
#include "common/image_context.h"
#include "common/pool.h"
#include "sim/core/platform.h"
#include "sim/devices/storage/storage.h"
#include "sim/services/component_name.h"
#include "sim/services/hii_database.h"
#include "tests/bootoptions/option_bytes.h"
#include "tests/sim_devices_storage/table_builder.h"
#include "uefi/protocols/all.h"

namespace naming_test {

using namespace option_test;

inline Bytes Atapi() { return Node(3, 1, {0, 0, 0, 0}); }
inline Bytes Scsi() { return Node(3, 2, {0, 0, 0, 0}); }
inline Bytes Ipv4() { return Node(3, 0x0C, Bytes(23, 0)); }
inline Bytes Ipv6() { return Node(3, 0x0D, Bytes(56, 0)); }
inline Bytes Uri() { return Node(3, 0x18, {}); }
inline Bytes Wifi() { return Node(3, 0x1C, Bytes(32, 'w')); }
// The built-in shell's media vendor node.
inline Bytes ShellNode() {
  Bytes payload = {0x5C, 0xB9, 0x23, 0x50, 0x26, 0xDB, 0x9B, 0x42, 0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12};
  return Node(4, 3, payload);
}
// The NameIdentityPath of `identity`: vendor node with the GUID and the string, End node.
inline Bytes IdentityPath(const std::u16string& identity) {
  Bytes payload(16);
  std::memcpy(payload.data(), &NAME_IDENTITY_PATH_GUID, 16);
  for (char16_t c : identity) Put16(payload, c);
  Put16(payload, 0);
  return Path({Node(1, 4, payload)});
}
inline Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  option_test::Append(out, b);
  return out;
}

class NamingTest : public ::testing::Test {
 protected:
  explicit NamingTest(bool registerStrings = true);
  ~NamingTest() override;

  // A handle with `path` and nothing else (under the model).
  EFI_HANDLE AddPathHandle(const Bytes& path);
  // A network load-file device: the controller (PCI path + MAC) and the load-file child whose
  // path continues with `tail` nodes.
  struct Network {
    EFI_HANDLE controller;
    EFI_HANDLE loadFile;
  };
  Network AddNetwork(const Bytes& controllerPath, const std::vector<Bytes>& tail);
  // A disk with one GPT partition, connected: returns the disk handle.
  EFI_HANDLE AddGptDisk(const Bytes& path, bool removable = false);
  // The first child with block I/O whose media is a partition, below `disk`.
  EFI_HANDLE PartitionOf(EFI_HANDLE disk);
  // A removable USB stick on root port `port` with one partition and USB I/O whose serial
  // number is `serial` (none when empty).
  EFI_HANDLE UsbStickWithPartition(const std::u16string& serial, uint8_t port = 3);

  // A new record matched to `handle`, as discovery leaves it.
  BootOption* Option(EFI_HANDLE handle);
  std::u16string NameOf(BootOption* option);
  std::u16string Identity(const BootOption* option);
  // The bytes of the handle's device path.
  Bytes PathOf(EFI_HANDLE handle);

  // The disk's controller name, as its driver publishes it.
  void NameController(EFI_HANDLE controller, const std::u16string& name);

  sim::Platform platform;
  sim::HiiDatabase hii{platform};
  sim::storage::StorageModel storage{platform};
  sim::NamedDriver names{platform, {}};
  EFI_HANDLE image = nullptr;

  static const Bytes& Xhci() {
    static const Bytes path = Path({PciRoot(0), Pci(0x14, 0)});
    return path;
  }
  static const Bytes& Ahci() {
    static const Bytes path = Path({PciRoot(0), Pci(0x17, 0)});
    return path;
  }

 private:
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  std::vector<std::unique_ptr<Bytes>> paths_;
  EFI_LOAD_FILE_PROTOCOL loadFile_{};
};

}  // namespace naming_test
