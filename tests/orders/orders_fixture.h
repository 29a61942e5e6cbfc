// The order tests' platform: empty boot option lists on the platform model, records made as the
// saving pipeline leaves them, and the order variables read back as lists of numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootmgr/orders/orders.h"
#include "bootmgr/steps/steps.h"
#include "common/pool.h"
#include "tests/bootoptions/option_bytes.h"

namespace orders_test {

using namespace option_test;

inline Bytes Atapi() { return Node(3, 1, {0, 0, 0, 0}); }
inline Bytes Ipv4() { return Node(3, 0x0C, Bytes(23, 0)); }
inline Bytes Ipv6() { return Node(3, 0x0D, Bytes(56, 0)); }
inline Bytes Nvdimm() { return Node(3, 0x20, Bytes(16, 0)); }
inline Bytes Nvme() { return Node(3, 0x17, Bytes(12, 0)); }
inline Bytes EndInstance() { return {0x7F, 0x01, 0x04, 0x00}; }
// The built-in shell's media vendor node.
inline Bytes ShellNode() {
  Bytes payload = {0x5C, 0xB9, 0x23, 0x50, 0x26, 0xDB, 0x9B, 0x42, 0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12};
  return Node(4, 3, payload);
}
// The MissingDeviceMarker path RemoveStaleOptions puts in front of a hidden option's paths.
inline Bytes MarkerPath() {
  Bytes payload = {0xE7, 0x75, 0xE2, 0x99, 0xA0, 0x75, 0x37, 0x4B, 0xA2, 0xE6, 0xC5, 0x38, 0x5E, 0x6C, 0x00, 0xCB};
  return Path({Node(1, 4, payload)});
}
inline Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  Append(out, b);
  return out;
}

inline Bytes UsbStick(uint8_t port = 3) { return Path({PciRoot(0), Pci(0x14, 0), Usb(port), HardDrive(1, {1})}); }
inline Bytes SataDisk() { return Path({PciRoot(0), Pci(0x17, 0), Sata(0), HardDrive(1, {2})}); }
inline Bytes ShortHardDrive(uint8_t sig) { return Path({HardDrive(1, {sig}), FileNode(u"\\EFI\\x\\loader.efi")}); }
inline Bytes Network() { return Path({PciRoot(0), Pci(0x1F, 6), Mac(1)}); }
inline Bytes CdDrive() { return Path({PciRoot(0), Pci(0x17, 0), Atapi(), CdRom()}); }

inline std::vector<uint16_t> Numbers(const Bytes& data) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i + 1 < data.size(); i += 2) out.push_back(uint16_t(data[i] | data[i + 1] << 8));
  return out;
}
inline Bytes NumberBytes(const std::vector<uint16_t>& numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

class OrdersTest : public PlatformTest {
 protected:
  // A record with `paths` (none when empty), numbered and named.
  BootOption* Add(const Bytes& paths, uint16_t number = kUnnumberedOption, const std::u16string& name = u"option",
                  uint32_t attributes = LOAD_OPTION_ACTIVE) {
    BootOption* o = NewBootOption();
    EXPECT_NE(o, nullptr);
    if (!paths.empty()) {
      o->FilePathList = static_cast<UINT8*>(AllocBootPool(paths.size()));
      std::memcpy(o->FilePathList, paths.data(), paths.size());
      o->FilePathListLength = paths.size();
    }
    o->Description = static_cast<CHAR16*>(AllocBootPool((name.size() + 1) * 2));
    std::memcpy(o->Description, name.c_str(), (name.size() + 1) * 2);
    o->OptionNumber = number;
    o->Attributes = attributes;
    return o;
  }
  // Runs a step as the driver.
  void Run(EFI_STATUS (*step)()) {
    sim::DriverScope driver(platform);
    step();
  }
  void PutVariable(const std::u16string& name, const EFI_GUID& guid, const Bytes& data, uint32_t attributes = 7) {
    platform.Variables().Put(name, guid, attributes, data);
  }
  const sim::Variable* Variable(const std::u16string& name, const EFI_GUID& guid) {
    return platform.Variables().Find(name, guid);
  }
  // The numbers a variable of 16-bit entries holds; empty when it is absent.
  std::vector<uint16_t> OrderOf(const std::u16string& name, const EFI_GUID& guid) {
    const sim::Variable* v = Variable(name, guid);
    return v == nullptr ? std::vector<uint16_t>{} : Numbers(v->data);
  }
  std::vector<uint16_t> ListNumbers() {
    std::vector<uint16_t> out;
    for (const BootOption* o : Options()) out.push_back(o->OptionNumber);
    return out;
  }
  static Bytes PathsOf(const BootOption* o) { return Bytes(o->FilePathList, o->FilePathList + o->FilePathListLength); }
};

}  // namespace orders_test
