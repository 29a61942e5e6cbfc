// The ISA (LPC) bridge driver: binds PCI-to-ISA bridges (class 0x06, subclass 0x01) and
// produces one child handle per device behind the bridge, each with EFI_SIO_PROTOCOL (its
// I/O ports and IRQ as ACPI resources; configuration registers as a small register file)
// and the device path <bridge>/Acpi(PNPxxxx,uid): PNP0303 keyboard controller (ports 0x60,
// 0x64, IRQ 1), PNP0F03 PS/2 mouse (IRQ 12), PNP0604 floppy disk controller (ports 0x3F0-0x3F5,
// 0x3F7, IRQ 6, DMA 2). Which devices a bridge has is set per bridge device path.
// RemainingDevicePath: NULL produces every device, an end node none, an Acpi node the one it
// names (EFI_NOT_FOUND when the bridge has no such device).
//
//   sim::isa::IsaBusDriver isa(platform);
//   isa.Configure(lpcPath, {.Keyboard = true, .Mouse = true, .Floppy = FloppyKind::WithDrive});
//   isa.Install();
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/devices/pci/model_driver.h"
#include "uefi/device_path.h"
#include "uefi/protocols/misc.h"
#include "uefi/protocols/pci.h"

namespace sim::isa {

using devices::PathBytes;

enum class FloppyKind { None, ControllerOnly, WithDrive };

// The other identifier a floppy disk controller node may carry.
inline constexpr uint32_t PNP0700 = EISA_PNP_ID(0x0700);

struct IsaConfig {
  bool Keyboard = true;
  bool Mouse = true;
  FloppyKind Floppy = FloppyKind::None;
  uint32_t FloppyHid = PNP0604;  // or PNP0700
  // The disk in the drive (WithDrive only): 1.44 MB of zeros when empty; no disk inserted when
  // MediaPresent is false.
  std::vector<uint8_t> FloppyImage;
  bool MediaPresent = true;
};

// One device node behind a bridge.
class IsaDevice {
 public:
  IsaDevice(Platform& platform, const PathBytes& bridge_path, uint32_t hid, uint32_t uid,
            std::vector<uint8_t> resources);
  EFI_HANDLE Handle() const { return handle_; }
  const PathBytes& DevicePath() const { return path_; }
  uint32_t Hid() const { return hid_; }
  uint32_t Uid() const { return uid_; }
  EFI_SIO_PROTOCOL* Protocol() { return &wrap_.proto; }

 private:
  friend class IsaBusDriver;
  struct Wrap {
    EFI_SIO_PROTOCOL proto;
    IsaDevice* self;
  };
  static IsaDevice* From(const EFI_SIO_PROTOCOL* p) {
    return reinterpret_cast<const Wrap*>(p)->self;
  }
  static EFI_STATUS EFIAPI RegisterAccess(const EFI_SIO_PROTOCOL*, BOOLEAN, BOOLEAN, UINT8, UINT8*);
  static EFI_STATUS EFIAPI GetResources(const EFI_SIO_PROTOCOL*, ACPI_RESOURCE_HEADER_PTR*);
  static EFI_STATUS EFIAPI SetResources(const EFI_SIO_PROTOCOL*, ACPI_RESOURCE_HEADER_PTR);
  static EFI_STATUS EFIAPI PossibleResources(const EFI_SIO_PROTOCOL*, ACPI_RESOURCE_HEADER_PTR*);
  static EFI_STATUS EFIAPI Modify(const EFI_SIO_PROTOCOL*, const EFI_SIO_REGISTER_MODIFY*, UINTN);

  Platform& platform_;
  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  PathBytes path_;
  uint32_t hid_, uid_;
  std::vector<uint8_t> resources_;
  uint8_t registers_[256] = {};
};

class IsaBusDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit IsaBusDriver(Platform& platform);
  ~IsaBusDriver() override;

  // What the bridge at `bridge_path` has; bridges not configured get IsaConfig{}.
  void Configure(const PathBytes& bridge_path, IsaConfig config) { configs_[bridge_path] = std::move(config); }
  const IsaConfig& ConfigFor(const PathBytes& bridge_path) const;
  std::vector<IsaDevice*> DevicesOf(EFI_HANDLE bridge) const;
  // The device node on `handle` and the configuration of its bridge (nullptr when not ours).
  IsaDevice* DeviceOn(EFI_HANDLE handle, const IsaConfig** config = nullptr) const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    PathBytes Path;
    std::vector<std::unique_ptr<IsaDevice>> Devices;
  };
  EFI_STATUS Produce(EFI_HANDLE bridge, State& state, uint32_t hid);

  std::map<PathBytes, IsaConfig> configs_;
  std::map<EFI_HANDLE, State> states_;
};

}  // namespace sim::isa
