// The PCI bus driver: a driver binding on PCI root bridge handles. Start scans the root
// bridge's buses through its configuration accesses (vendor ID, header type, multi-function
// bit, the bridges' secondary bus numbers), sizes every BAR and the expansion ROM BAR, copies
// each option ROM image into memory, and produces one handle per function with
// EFI_PCI_IO_PROTOCOL and the device path PciRoot(n)/Pci(dev,fn)[/Pci(dev,fn)...]. Every
// function handle is a child of the root bridge controller; a function behind a PCI-to-PCI
// bridge is also a child of the bridge's handle, so connecting a bridge recursively reaches
// the bus behind it.
//
// RemainingDevicePath: NULL produces every function; an end node produces none; a path of
// Pci nodes produces the functions it names, one per bus level (a bridge named last brings
// the whole bus behind it). A later Start on the same root bridge adds what is still missing.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/devices/pci/model_driver.h"
#include "sim/devices/pci/pci_function.h"

namespace sim::pci {

class PciModel;

// The PCI I/O instance of one function handle.
class PciIoDevice {
 public:
  struct Bar {
    BarKind Kind = BarKind::None;
    uint64_t Base = 0;
    uint64_t Size = 0;
    bool Prefetchable = false;
  };

  EFI_HANDLE Handle() const { return handle_; }
  EFI_PCI_IO_PROTOCOL* Protocol() { return &wrap_.proto; }
  const PciLocation& Location() const { return location_; }
  const devices::PathBytes& DevicePath() const { return path_; }
  const Bar& BarInfo(unsigned i) const { return bars_.at(i); }
  uint64_t Supported() const { return supported_; }

 private:
  friend class PciBusDriver;
  struct Wrap {
    EFI_PCI_IO_PROTOCOL proto;
    PciIoDevice* self;
  };
  static PciIoDevice* From(EFI_PCI_IO_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }

  static EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                   UINT64, UINT64*);
  static EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64,
                                  UINT64, UINT64*);
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*);
  static EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*);
  static EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*);
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*);
  static EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID*);
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64,
                                   UINTN);
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*,
                               EFI_PHYSICAL_ADDRESS*, VOID**);
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL*, VOID*);
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL*, UINT32, UINT32, UINTN, VOID**, UINT64);
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL*, UINTN, VOID*);
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL*);
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL*, UINTN*, UINTN*, UINTN*, UINTN*);
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64,
                                      UINT64*);
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL*, UINT8, UINT64*, VOID**);
  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL*, UINT64, UINT8, UINT64*, UINT64*);

  EFI_STATUS BarAccess(bool io, bool write, UINT32 width, UINT8 bar, UINT64 offset, UINTN count, VOID* buffer);
  EFI_STATUS CheckBar(bool io, UINT32 width, UINT8 bar, UINT64 offset, UINTN count, UINT64& address);
  UINT64 Address(UINT32 offset) const;
  uint64_t CurrentAttributes();
  void SetCommandBits(uint64_t attributes, bool enable);

  Platform* platform_ = nullptr;
  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  EFI_HANDLE root_ = nullptr;
  EFI_HANDLE parent_bridge_ = nullptr;  // the PCI-to-PCI bridge's handle, if behind one
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* root_io_ = nullptr;
  PciLocation location_;
  devices::PathBytes path_;
  uint32_t config_size_ = 256;
  bool is_bridge_ = false;
  std::vector<Bar> bars_;
  uint64_t supported_ = 0;
  uint64_t other_attributes_ = 0;  // current attributes beyond the command register's bits
  void* rom_ = nullptr;            // pool copy of the option ROM
  std::vector<std::unique_ptr<uint8_t>> mappings_;
};

class PciBusDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  PciBusDriver(Platform& platform, PciModel& model);
  ~PciBusDriver() override;

  // The function handles made so far for `root`, in scan order.
  std::vector<PciIoDevice*> DevicesOf(EFI_HANDLE root) const;
  PciIoDevice* DeviceOn(EFI_HANDLE handle) const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  // One function found by the scan.
  struct Found {
    PciLocation Location;
    uint8_t HeaderType = 0;
    devices::PathBytes Path;
    std::vector<Found> Behind;  // a bridge's secondary bus
  };
  struct RootState {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Io = nullptr;
    devices::PathBytes Path;
    std::vector<Found> Bus;
    std::vector<std::unique_ptr<PciIoDevice>> Devices;
  };

  std::vector<Found> Scan(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, uint8_t bus, const devices::PathBytes& parent,
                          unsigned depth);
  uint32_t Config32(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, const PciLocation& at, uint32_t offset);
  void SetConfig32(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* io, const PciLocation& at, uint32_t offset, uint32_t value);
  // Produces the handle of `f` (if not made yet) and, when `all_behind`, of everything behind it.
  EFI_STATUS Produce(EFI_HANDLE root, RootState& state, const Found& f, EFI_HANDLE bridge, bool all_behind);
  EFI_STATUS ProducePath(EFI_HANDLE root, RootState& state, const std::vector<Found>& bus,
                         const EFI_DEVICE_PATH_PROTOCOL* remaining, EFI_HANDLE bridge, bool& produced);
  PciIoDevice* Existing(const RootState& state, const PciLocation& at) const;
  EFI_STATUS Destroy(RootState& state, EFI_HANDLE child);
  void ReadRom(PciIoDevice& dev, const PciFunctionModel* model);

  PciModel& model_;
  std::map<EFI_HANDLE, RootState> roots_;
};

}  // namespace sim::pci
