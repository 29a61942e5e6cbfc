// Test helpers: load option variables and device paths as byte vectors, and a platform with the
// boot manager's utility layer attached and empty boot option lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bootmgr/bootoptions/boot_option.h"
#include "bootmgr/entry/driver_state.h"
#include "common/image_context.h"
#include "sim/core/platform.h"

namespace option_test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// One device path node with its header.
inline Bytes Node(uint8_t type, uint8_t subType, const Bytes& payload = {}) {
  Bytes n = {type, subType};
  Put16(n, static_cast<uint16_t>(4 + payload.size()));
  Append(n, payload);
  return n;
}
inline Bytes End() { return {0x7F, 0xFF, 0x04, 0x00}; }
// Nodes closed by an End-Entire node.
inline Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes p;
  for (const Bytes& n : nodes) Append(p, n);
  Append(p, End());
  return p;
}
// `path` without its End-Entire node, then `node`, then End-Entire.
inline Bytes WithNode(const Bytes& path, const Bytes& node) {
  Bytes p(path.begin(), path.end() - 4);
  Append(p, node);
  Append(p, End());
  return p;
}
inline Bytes PciRoot(uint32_t uid) {
  Bytes payload;
  Put32(payload, 0x0A0341D0);
  Put32(payload, uid);
  return Node(2, 1, payload);
}
inline Bytes Pci(uint8_t dev, uint8_t fn) { return Node(1, 1, {fn, dev}); }
inline Bytes Usb(uint8_t port) { return Node(3, 5, {port, 0}); }
inline Bytes Sata(uint16_t port) {
  Bytes payload;
  Put16(payload, port);
  Put16(payload, 0xFFFF);
  Put16(payload, 0);
  return Node(3, 0x12, payload);
}
inline Bytes Mac(uint8_t last) {
  Bytes payload(33, 0);
  payload[5] = last;
  return Node(3, 0x0B, payload);
}
inline Bytes CdRom() { return Node(4, 2, Bytes(20, 0)); }
// A hard-drive media node of GPT partition `number` with the 16-byte signature `sig`.
inline Bytes HardDrive(uint32_t number, const Bytes& sig, uint64_t start = 0x800, uint64_t blocks = 0x1000,
                       uint8_t signatureType = 2) {
  Bytes payload;
  Put32(payload, number);
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(start >> (8 * i)));
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(blocks >> (8 * i)));
  Bytes s = sig;
  s.resize(16, 0);
  Append(payload, s);
  payload.push_back(2);  // GPT
  payload.push_back(signatureType);
  return Node(4, 1, payload);
}
inline Bytes FileNode(const std::u16string& name) {
  Bytes payload;
  for (char16_t c : name) Put16(payload, c);
  Put16(payload, 0);
  return Node(4, 4, payload);
}
inline Bytes Bbs(uint16_t deviceType) {
  Bytes payload;
  Put16(payload, deviceType);
  Put16(payload, 0);  // status flag
  payload.push_back(0);  // empty description
  return Node(5, 1, payload);
}

// The UCS-2 description with its terminator.
inline Bytes Description(const std::u16string& text) {
  Bytes d;
  for (char16_t c : text) Put16(d, c);
  Put16(d, 0);
  return d;
}

// attributes, file path list length, description, file path list, optional data.
inline Bytes LoadOption(uint32_t attributes, const std::u16string& description, const Bytes& paths,
                        const Bytes& optional = {}) {
  Bytes b;
  Put32(b, attributes);
  Put16(b, static_cast<uint16_t>(paths.size()));
  Append(b, Description(description));
  Append(b, paths);
  Append(b, optional);
  return b;
}

// A group member: MemberSignature, its length, its load option part, PlainSignature, its data.
inline Bytes Member(uint32_t attributes, const std::u16string& description, const Bytes& paths,
                    const Bytes& optional = {}) {
  Bytes inner = LoadOption(attributes, description, paths);
  Put32(inner, 0x4F420000);
  Append(inner, optional);
  Bytes m;
  Put32(m, 0x4F4E0000);
  Put32(m, static_cast<uint32_t>(8 + inner.size()));
  Append(m, inner);
  return m;
}

inline Bytes Le32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

inline std::u16string Text16(const CHAR16* s) { return s ? std::u16string(s) : std::u16string(); }
inline Bytes Data(const UINT8* p, uint64_t n) { return p ? Bytes(p, p + n) : Bytes(); }

// A platform whose services the boot manager's code calls, with empty lists; the lists are
// emptied again before the platform goes.
class PlatformTest : public ::testing::Test {
 protected:
  explicit PlatformTest(sim::Platform::Options options = {}) : platform(options) {
    UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
    gBds = BootManagerState{};
    gBds.OptionLoadMode = kOptionLoadModeNormal;
    BootOptionList = {};
    DiscoveredDeviceList = {};
  }
  ~PlatformTest() override {
    DropAllBootOptions();
    DropAllDiscoveredDevices();
  }

  std::vector<BootOption*> Options() const {
    std::vector<BootOption*> out;
    for (BootOption* o = BootOptionList.First; o != nullptr; o = o->Next) out.push_back(o);
    return out;
  }

  void PutGlobal(const std::u16string& name, const Bytes& data, uint32_t attributes = 7) {
    platform.Variables().Put(name, EFI_GLOBAL_VARIABLE, attributes, data);
  }
  const sim::Variable* Global(const std::u16string& name) {
    return platform.Variables().Find(name, EFI_GLOBAL_VARIABLE);
  }

  sim::Platform platform;
};

}  // namespace option_test
