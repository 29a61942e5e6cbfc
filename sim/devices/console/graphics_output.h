// The display controller driver: binds PCI display controllers (base class 0x03), enables
// their memory and I/O decoding and produces output children with EFI_GRAPHICS_OUTPUT_PROTOCOL
// and the device path <controller>/AcpiAdr(adr). The framebuffer is host memory; Blt works on
// it. Each controller has the driver's outputs (the first is its default; AddOutput adds more
// connectors). RemainingDevicePath: NULL produces the default output unless the controller
// already has one, an output's AcpiAdr node produces that output, an end node none, any other
// node is not supported. Every Start is recorded with its remaining path and result.
//
//   sim::console::DisplayDriver display(platform);          // 800x600 and 1024x768
//   display.AddOutput(0x80010200);                          // a second connector
//   display.Install();
#pragma once

#include <map>
#include <memory>
#include <optional>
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
  GraphicsOutputDevice(Platform& platform, PathBytes path, std::vector<GraphicsMode> modes, uint32_t fill = 0);
  ~GraphicsOutputDevice();
  EFI_HANDLE Handle() const { return handle_; }
  const PathBytes& DevicePath() const { return path_; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Protocol() { return &wrap_.proto; }
  // The framebuffer of the current mode, one 32-bit pixel each, PixelsPerScanLine per row.
  const std::vector<uint32_t>& FrameBuffer() const { return fb_; }
  uint32_t Pixel(uint32_t x, uint32_t y) const;
  unsigned SetModeCalls() const { return set_mode_calls_; }
  uint32_t Adr() const { return adr_; }
  // Blt calls with EfiBltVideoFill, each as (pixel, x, y, width, height).
  struct Fill {
    uint32_t Pixel;
    UINTN X, Y, Width, Height;
  };
  const std::vector<Fill>& Fills() const { return fills_; }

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
  uint32_t adr_ = 0;
  uint32_t fill_ = 0;
  std::vector<Fill> fills_;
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

  // A further output (connector) of every controller, produced when a remaining path names it.
  void AddOutput(uint32_t adr) { adrs_.push_back(adr); }
  // What a started output shows before anyone draws (0: black; e.g. a splash colour).
  void SetInitialPixel(uint32_t pixel) { initial_pixel_ = pixel; }

  // The first output child of a display controller (nullptr when none was produced), or the
  // child of one output.
  GraphicsOutputDevice* OutputOf(EFI_HANDLE controller) const;
  GraphicsOutputDevice* OutputOf(EFI_HANDLE controller, uint32_t adr) const;
  std::vector<GraphicsOutputDevice*> Outputs() const;

  struct StartCall {
    EFI_HANDLE Controller = nullptr;
    std::optional<std::vector<uint8_t>> Remaining;  // its first node; empty for NULL
    EFI_STATUS Result = EFI_SUCCESS;
  };
  const std::vector<StartCall>& Starts() const { return starts_; }

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    uint64_t SavedAttributes = 0;
    std::vector<std::unique_ptr<GraphicsOutputDevice>> Outputs;  // in the order produced
  };
  EFI_STATUS StartOutput(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining);
  bool HasAdr(uint32_t adr) const;

  std::vector<GraphicsMode> modes_;
  std::vector<uint32_t> adrs_;
  uint32_t initial_pixel_ = 0;
  std::map<EFI_HANDLE, State> states_;
  std::vector<StartCall> starts_;
};

}  // namespace sim::console
