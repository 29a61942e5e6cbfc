#include "tests/video/video_fixture.h"

#include <cstdio>
#include <cstring>

#include "bootmgr/entry/driver_state.h"
#include "bootmgr/video/video.h"
#include "common/hw_seam.h"
#include "common/image_context.h"
#include "sim/devices/pci/model_driver.h"

namespace video_test {

sim::machine::PciFunction Function(uint8_t device, uint8_t function, uint32_t classCode, uint64_t attributes,
                                   uint16_t deviceId) {
  sim::machine::PciFunction f;
  f.Device = device;
  f.Function = function;
  f.VendorId = 0xFACE;
  f.DeviceId = deviceId;
  f.ClassCode = classCode;
  f.Attributes = attributes;
  return f;
}

sim::machine::PciFunction Display(uint8_t device, uint8_t function, uint64_t attributes) {
  return Function(device, function, 0x030000, attributes, 0x2000);
}

sim::machine::PciFunction RootPort(uint8_t device, uint8_t function, std::vector<sim::machine::PciFunction> children) {
  sim::machine::PciFunction f = Function(device, function, 0x060400);
  f.Children = std::move(children);
  return f;
}

Bytes AcpiAdr(uint32_t adr) { return sim::devices::AcpiAdrNode(adr); }

Bytes Append(const Bytes& path, const Bytes& node) { return sim::devices::AppendNode(path, node); }

std::string Text(const Bytes& path) {
  std::string out;
  size_t i = 0;
  while (i + 4 <= path.size() && path[i] != 0x7F) {
    const uint8_t t = path[i], s = path[i + 1];
    const size_t len = path[i + 2] | (path[i + 3] << 8);
    if (len < 4 || i + len > path.size()) break;
    uint32_t v = 0, w = 0;
    if (len >= 8) std::memcpy(&v, &path[i + 4], 4);
    if (len >= 12) std::memcpy(&w, &path[i + 8], 4);
    char buf[64];
    if (t == 2 && s == 1 && v == PNP0A03)
      snprintf(buf, sizeof(buf), "PciRoot(%u)", w);
    else if (t == 1 && s == 1)
      snprintf(buf, sizeof(buf), "Pci(%u,%u)", path[i + 5], path[i + 4]);
    else if (t == 2 && s == 3)
      snprintf(buf, sizeof(buf), "Adr(%08X)", v);
    else
      snprintf(buf, sizeof(buf), "Node(%u,%u)", t, s);
    if (!out.empty()) out += "/";
    out += buf;
    i += len;
  }
  return out;
}

VideoTest::VideoTest() {
  {
    sim::ModelScope scope(platform);
    loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loadedImage_.SystemTable = platform.SystemTable();
    platform.BootServices()->InstallProtocolInterface(&image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                      &loadedImage_);
  }
  UtilityLayerInit(image, platform.SystemTable());
  gBds = BootManagerState{};
  ResetVideoState();
  HardwareSeam = hardware.Ops();
}

VideoTest::~VideoTest() {
  display.reset();
  pci.reset();
  HardwareSeam = hw::BuiltInRecorder();
  ResetVideoState();
  gBds = BootManagerState{};
  UtilityLayerInit(nullptr, nullptr);
}

void VideoTest::Build(std::vector<sim::machine::PciFunction> functions, uint16_t hostBridgeId) {
  sim::machine::PciRootBridge root;
  root.Uid = 0;
  root.Functions.push_back(Function(0x00, 0, 0x060000, kOnboard, hostBridgeId));
  for (auto& f : functions) root.Functions.push_back(std::move(f));
  topology_ = {root};
  pci = std::make_unique<sim::pci::PciModel>(platform, topology_);
  pci->Install();
  display = std::make_unique<sim::console::DisplayDriver>(platform);
  display->AddOutput(kSecondOutput);
  display->SetInitialPixel(kSplash);
  ASSERT_EQ(display->Install(), EFI_SUCCESS);
  sim::ModelScope scope(platform);
  ASSERT_EQ(platform.BootServices()->ConnectController(pci->RootBridges()[0]->Handle(), nullptr, nullptr, FALSE),
            EFI_SUCCESS);
}

EFI_HANDLE VideoTest::Handle(const sim::pci::DevFnPath& path) const { return pci->HandleOf(0, path); }

Bytes VideoTest::PathOf(const sim::pci::DevFnPath& path) const { return sim::pci::PciDevicePath(0, path); }

std::vector<std::string> VideoTest::StartTexts() const {
  std::vector<std::string> out;
  for (const auto& call : display->Starts()) {
    std::string s = "?";
    sim::ModelScope scope(const_cast<sim::Platform&>(platform));
    VOID* dp = nullptr;
    if (!EFI_ERROR(const_cast<sim::Platform&>(platform).BootServices()->HandleProtocol(
            call.Controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)))
      s = Text(sim::loader::CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp)));
    if (call.Remaining) {
      Bytes node = *call.Remaining;
      s += " <- " + (node.size() >= 4 && node[0] == 0x7F ? std::string("End")
                                                           : Text(Append({0x7F, 0xFF, 4, 0}, node)));
    }
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> VideoTest::OutputTexts() {
  std::vector<std::string> out;
  sim::ModelScope scope(platform);
  for (EFI_HANDLE h : platform.Handles()) {
    VOID* gop = nullptr;
    VOID* dp = nullptr;
    if (EFI_ERROR(platform.BootServices()->HandleProtocol(h, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop)) ||
        EFI_ERROR(platform.BootServices()->HandleProtocol(h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)))
      continue;
    out.push_back(Text(sim::loader::CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp))));
  }
  return out;
}

void VideoTest::SetSaSetup(std::initializer_list<std::pair<size_t, uint8_t>> bytes, size_t size) {
  Bytes data(size, 0);
  for (auto [at, v] : bytes) data.at(at) = v;
  platform.Variables().Put(u"SaSetup", kSaSetupVariableGuid, 7, data);
}

void VideoTest::SetSetupValue(uint32_t value, size_t size, uint32_t attributes) {
  Bytes data(size, 0x5A);
  if (size >= kSetupGraphicsPlatformOffset + 4) std::memcpy(&data[kSetupGraphicsPlatformOffset], &value, 4);
  platform.Variables().Put(u"Setup", kVideoSetupVariableGuid, attributes, data);
}

std::optional<uint32_t> VideoTest::SetupValue(uint32_t* attributes, size_t* size) {
  const sim::Variable* v = platform.Variables().Find(u"Setup", kVideoSetupVariableGuid);
  if (v == nullptr || v->data.size() < kSetupGraphicsPlatformOffset + 4) return std::nullopt;
  if (attributes) *attributes = v->attributes;
  if (size) *size = v->data.size();
  uint32_t value = 0;
  std::memcpy(&value, &v->data[kSetupGraphicsPlatformOffset], 4);
  return value;
}

void VideoTest::SetStoredOutput(const Bytes& path) {
  platform.Variables().Put(u"ZelGopOutputDp", kVideoOutputVariableGuid, 7, path);
}

std::optional<Bytes> VideoTest::StoredOutput() {
  const sim::Variable* v = platform.Variables().Find(u"ZelGopOutputDp", kVideoOutputVariableGuid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

}  // namespace video_test
