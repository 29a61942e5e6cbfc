// A PCI root bridge handle: device path PciRoot(uid) and EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL over
// the functions of its bus range. Configuration cycles reach the function at (bus, device,
// function); an address nobody answers reads as all-ones and drops writes, as on a real bus.
// Memory and I/O cycles go to whichever function decodes the address.
#pragma once

#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/pci/model_driver.h"
#include "sim/devices/pci/pci_function.h"

namespace sim::pci {

class RootBridgeModel {
 public:
  RootBridgeModel(Platform& platform, const machine::PciRootBridge& desc, std::vector<PciFunctionModel*> functions);
  ~RootBridgeModel();
  RootBridgeModel(const RootBridgeModel&) = delete;
  RootBridgeModel& operator=(const RootBridgeModel&) = delete;

  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Protocol() { return &wrap_.proto; }
  const devices::PathBytes& DevicePath() const { return path_; }
  uint32_t Uid() const { return uid_; }
  uint8_t BusBase() const { return bus_base_; }
  uint8_t BusLimit() const { return bus_limit_; }

  PciFunctionModel* At(uint8_t bus, uint8_t device, uint8_t function) const;

 private:
  struct Wrap {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL proto;
    RootBridgeModel* self;
  };
  static RootBridgeModel* From(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }

  static EFI_STATUS EFIAPI PollMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINT64, UINT64, UINT64, UINT64*);
  static EFI_STATUS EFIAPI PollIo(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                  UINT64, UINT64, UINT64, UINT64*);
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINTN, VOID*);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                    UINTN, VOID*);
  static EFI_STATUS EFIAPI IoRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                  UINTN, VOID*);
  static EFI_STATUS EFIAPI IoWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINTN, VOID*);
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINTN, VOID*);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                    UINTN, VOID*);
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                   UINT64, UINTN);
  static EFI_STATUS EFIAPI Map(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION, VOID*,
                               UINTN*, EFI_PHYSICAL_ADDRESS*, VOID**);
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID*);
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT32, UINT32, UINTN, VOID**, UINT64);
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINTN, VOID*);
  static EFI_STATUS EFIAPI Flush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*);
  static EFI_STATUS EFIAPI GetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64*, UINT64*);
  static EFI_STATUS EFIAPI SetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, UINT64, UINT64*, UINT64*);
  static EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*, VOID**);

  enum class Space { Mem, Io, Config };
  EFI_STATUS Access(Space space, bool write, UINT32 width, UINT64 address, UINTN count, VOID* buffer);
  bool Cycle(Space space, bool write, uint64_t address, uint8_t width, uint64_t& value);
  EFI_STATUS Poll(Space space, UINT32 width, UINT64 address, UINT64 mask, UINT64 value, UINT64 delay, UINT64* result);

  Platform& platform_;
  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  devices::PathBytes path_;
  uint32_t uid_ = 0;
  uint8_t bus_base_ = 0;
  uint8_t bus_limit_ = 0xFF;
  uint64_t supports_ = 0;
  uint64_t attributes_ = 0;
  std::vector<PciFunctionModel*> functions_;
  std::vector<uint8_t> resources_;  // ACPI descriptors that Configuration returns
  std::vector<void*> mappings_;
};

// Width of an access in bytes for the (root bridge or PCI I/O) width enumeration, and its
// addressing mode: normal (both advance), FIFO (address fixed), fill (buffer fixed).
enum class WidthMode { Normal, Fifo, Fill };
uint8_t WidthBytes(UINT32 width);
WidthMode ModeOf(UINT32 width);

}  // namespace sim::pci
