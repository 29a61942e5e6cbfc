// The graphics console driver: binds handles that carry EFI_GRAPHICS_OUTPUT_PROTOCOL and a
// device path, and installs EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL on the same handle. The text output
// records every string written and keeps mode, attribute and cursor as a terminal would: mode
// 0 is 80x25, mode 1 (80x50) is not available, mode 2 is the grid of the current graphics mode
// in 8x19 character cells. As it starts it adds the handle's device path to "ConOutDev" and
// "ErrOutDev"; as it stops it takes it out again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/pci/model_driver.h"
#include "uefi/protocols/graphics.h"
#include "uefi/system_table.h"

namespace sim::console {

using devices::PathBytes;

class TextOutputDevice {
 public:
  TextOutputDevice(Platform& platform, uint32_t width_pixels, uint32_t height_pixels);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol() { return &wrap_.proto; }

  // Everything written with OutputString, in order, concatenated, and one entry per call.
  const std::u16string& Text() const { return text_; }
  const std::vector<std::u16string>& Strings() const { return strings_; }
  unsigned ClearScreenCalls() const { return clears_; }
  const SIMPLE_TEXT_OUTPUT_MODE& Mode() const { return mode_; }
  std::pair<UINTN, UINTN> Size() const;  // columns, rows of the current mode

 private:
  struct Wrap {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto;
    TextOutputDevice* self;
  };
  static TextOutputDevice* From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN*, UINTN*);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN);
  bool ModeSize(UINTN mode, UINTN& columns, UINTN& rows) const;

  Wrap wrap_{};
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  uint32_t width_px_, height_px_;
  std::u16string text_;
  std::vector<std::u16string> strings_;
  unsigned clears_ = 0;
};

class GraphicsConsoleDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit GraphicsConsoleDriver(Platform& platform);
  ~GraphicsConsoleDriver() override;

  TextOutputDevice* TextOutputOn(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Started() const;
  // Whether a started console is also listed in "ErrOutDev" (it always is in "ConOutDev"); a
  // console driver that leaves error output to others lists it in "ConOutDev" only.
  void SetListsErrorOutput(bool lists) { listsErrorOutput_ = lists; }

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    PathBytes Path;
    std::unique_ptr<TextOutputDevice> Text;
  };
  std::map<EFI_HANDLE, State> states_;
  std::vector<EFI_HANDLE> order_;
  bool listsErrorOutput_ = true;
};

}  // namespace sim::console
