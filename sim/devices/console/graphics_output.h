// The display controller driver: binds PCI display controllers (base class 0x03), enables
// their memory and I/O decoding and produces one output child per controller with
// EFI_GRAPHICS_OUTPUT_PROTOCOL and the device path <controller>/AcpiAdr(adr). The framebuffer
// is host memory; Blt works on it. RemainingDevicePath: NULL or the output's AcpiAdr node
// produce the child, an end node none, any other node is not supported.
//
//   sim::console::DisplayDriver display(platform);          // 800x600 and 1024x768
//   display.Install();
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/devices/pci/model_driver.h"
#include "uefi/protocols/graphics.h"
#include "uefi/protocols/pci.h"

namespace sim::console {

using devices::PathBytes;

struct GraphicsMode {
  uint32_t Width = 0;
  uint32_t Height = 0;
};

// The ACPI _ADR of the output: a VGA-class display output, device 0 of the adapter.
inline constexpr uint32_t kDefaultOutputAdr = 0x80010100;

class GraphicsOutputDevice {
 public:
  GraphicsOutputDevice(Platform& platform, PathBytes path, std::vector<GraphicsMode> modes);
  ~GraphicsOutputDevice();
  EFI_HANDLE Handle() const { return handle_; }
  const PathBytes& DevicePath() const { return path_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Protocol() { return &wrap_.proto; }
  // The framebuffer of the current mode, one 32-bit pixel each, PixelsPerScanLine per row.
  const std::vector<uint32_t>& FrameBuffer() const { return fb_; }
  uint32_t Pixel(uint32_t x, uint32_t y) const;
  unsigned SetModeCalls() const { return set_mode_calls_; }

 private:
  friend class DisplayDriver;
  struct Wrap {
    EFI_GRAPHICS_OUTPUT_PROTOCOL proto;
    GraphicsOutputDevice* self;
  };
  static GraphicsOutputDevice* From(EFI_GRAPHICS_OUTPUT_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32, UINTN*,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL*, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(uint32_t mode) const;
  void Select(uint32_t mode);

  Platform& platform_;
  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  PathBytes path_;
  std::vector<GraphicsMode> modes_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  std::vector<uint32_t> fb_;
  unsigned set_mode_calls_ = 0;
};

class DisplayDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit DisplayDriver(Platform& platform, std::vector<GraphicsMode> modes = {{800, 600}, {1024, 768}},
                         uint32_t output_adr = kDefaultOutputAdr);
  ~DisplayDriver() override;

  // The output child of a display controller (nullptr when none was produced).
  GraphicsOutputDevice* OutputOf(EFI_HANDLE controller) const;
  std::vector<GraphicsOutputDevice*> Outputs() const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    uint64_t SavedAttributes = 0;
    std::unique_ptr<GraphicsOutputDevice> Output;
  };
  std::vector<GraphicsMode> modes_;
  uint32_t adr_;
  std::map<EFI_HANDLE, State> states_;
};

}  // namespace sim::console
