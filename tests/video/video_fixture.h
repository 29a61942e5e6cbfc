// A platform with a real PCI subsystem and the display controller driver, for the video output
// steps: the boot manager's image handle and utility layer set up as the image entry leaves
// them, the hardware seam pointed at a hardware model (CPUID), and helpers for the setup
// variables and "ZelGopOutputDp".
//
//   VideoTest t;
//   t.Build({Display(0x02, 0, kOnboard)});   // PciRoot(0)/Pci(2,0), enumerated, not connected
//   ConnectIntegratedGraphics();
//   EXPECT_EQ(t.StartTexts(), (std::vector<std::string>{"PciRoot(0)/Pci(2,0)"}));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/console/graphics_output.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/hw/hardware_model.h"
#include "uefi/protocols/loaded_image.h"

namespace video_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kOnboard = EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE | EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM;
inline constexpr uint32_t kSecondOutput = 0x80010200;  // a second connector of every controller
inline constexpr uint32_t kUnknownOutput = 0x8001DEAD;  // no controller has it
inline constexpr uint32_t kSplash = 0x00336699;         // what a started output shows first

sim::machine::PciFunction Function(uint8_t device, uint8_t function, uint32_t classCode, uint64_t attributes = 0,
                                   uint16_t deviceId = 0x1000);
sim::machine::PciFunction Display(uint8_t device, uint8_t function, uint64_t attributes = 0);
// A root port (PCI-to-PCI bridge) at Pci(device, function) with `children` behind it.
sim::machine::PciFunction RootPort(uint8_t device, uint8_t function, std::vector<sim::machine::PciFunction> children);

Bytes AcpiAdr(uint32_t adr);
// `path` without its end node, then `node`, then End-Entire.
Bytes Append(const Bytes& path, const Bytes& node);
std::string Text(const Bytes& path);

class VideoTest : public ::testing::Test {
 protected:
  VideoTest();
  ~VideoTest() override;

  // PciRoot(0) with a host bridge (device ID `hostBridgeId`) at Pci(0,0) and `functions`;
  // enumerated by the PCI bus driver, the display driver installed but not started anywhere.
  void Build(std::vector<sim::machine::PciFunction> functions, uint16_t hostBridgeId = 0x1000);
  // The PCI I/O handle and device path of the function at `path` below PciRoot(0).
  EFI_HANDLE Handle(const sim::pci::DevFnPath& path) const;
  Bytes PathOf(const sim::pci::DevFnPath& path) const;

  // Each Start of the display driver as "controller" or "controller <- AcpiAdr(x)" / "<- End".
  std::vector<std::string> StartTexts() const;
  // The device paths of every graphics output handle, as text, in handle order.
  std::vector<std::string> OutputTexts();

  void SetSaSetup(std::initializer_list<std::pair<size_t, uint8_t>> bytes, size_t size = 1401);
  void SetSetupValue(uint32_t value, size_t size = 4045, uint32_t attributes = 7);
  std::optional<uint32_t> SetupValue(uint32_t* attributes = nullptr, size_t* size = nullptr);
  void SetStoredOutput(const Bytes& path);
  std::optional<Bytes> StoredOutput();
  void SetCpuSignature(uint32_t eax) { hardware.SetCpuid(1, 0, {eax, 0, 0, 0}); }

  sim::Platform platform;
  sim::hw::HardwareModel hardware;
  EFI_HANDLE image = nullptr;
  std::unique_ptr<sim::pci::PciModel> pci;
  std::unique_ptr<sim::console::DisplayDriver> display;

 private:
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  std::vector<sim::machine::PciRootBridge> topology_;
};

inline EFI_DEVICE_PATH_PROTOCOL* Dp(Bytes& b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }

}  // namespace video_test
