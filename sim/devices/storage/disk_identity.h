// What a disk tells about itself beyond its blocks, as the bus drivers above real disks publish
// it: EFI_DISK_INFO_PROTOCOL with 512 bytes of IDENTIFY data for an ATA disk (behind AHCI or an
// IDE controller), EFI_USB_IO_PROTOCOL with device and string descriptors for a USB device, and
// an NVMe controller handle with EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL that answers the admin
// Identify command for the controller (serial and model number) and its namespaces.
//
//   sim::storage::DiskInfoModel info(platform, disk, EFI_DISK_INFO_AHCI_INTERFACE_GUID,
//                                    sim::storage::AtaIdentifyData("S3Z9NB0K", "Model SSD"));
//   info.Install();
//   sim::storage::NvmeControllerModel nvme(platform, pciPath, {.serial = "NV-0042"});
//   nvme.Install();   // a handle with the controller's path; namespaces sit below it
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/core/platform.h"
#include "sim/devices/storage/device_paths.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/nvme.h"
#include "uefi/protocols/usb.h"

namespace sim::storage {

// ATA IDENTIFY DEVICE data: serial number in words 10-19 (bytes 20-39), firmware revision in
// words 23-26, model number in words 27-46, each an ATA string (blank padded, the two bytes of
// every word swapped, as a drive returns it).
std::array<uint8_t, 512> AtaIdentifyData(const std::string& serial, const std::string& model,
                                         const std::string& firmware = "1.0");
// The bytes of an ATA string field of `bytes` bytes: blank padded, byte pairs swapped.
std::vector<uint8_t> AtaString(const std::string& text, size_t bytes);

// EFI_DISK_INFO_PROTOCOL on an existing disk handle.
class DiskInfoModel {
 public:
  DiskInfoModel(Platform& platform, EFI_HANDLE disk, const EFI_GUID& interface, std::array<uint8_t, 512> identify);
  ~DiskInfoModel();
  DiskInfoModel(const DiskInfoModel&) = delete;
  DiskInfoModel& operator=(const DiskInfoModel&) = delete;
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_DISK_INFO_PROTOCOL* Protocol() { return &wrap_.proto; }

 private:
  struct Wrap {
    EFI_DISK_INFO_PROTOCOL proto;
    DiskInfoModel* self;
  };
  static DiskInfoModel* From(EFI_DISK_INFO_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL* This, VOID* Data, UINT32* Size);
  static EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL* This, VOID* Data, UINT32* Size);
  static EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL* This, VOID* Data, UINT32* Size, UINT8* Count);
  static EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL* This, UINT32* Channel, UINT32* Device);

  Platform& platform_;
  EFI_HANDLE disk_;
  std::array<uint8_t, 512> identify_;
  Wrap wrap_;
  bool installed_ = false;
};

// EFI_USB_IO_PROTOCOL of a USB device's interface on an existing handle: the descriptors and
// the string descriptors by index and language; transfers are not modelled (EFI_UNSUPPORTED).
class UsbIoModel {
 public:
  struct Descriptors {
    EFI_USB_DEVICE_DESCRIPTOR device{18, USB_DESC_TYPE_DEVICE, 0x0200, 0, 0, 0, 64, 0x1234, 0x5678, 0x0100, 1, 2, 3, 1};
    std::vector<uint16_t> languages{0x0409};
    // (language, index) -> text
    std::map<std::pair<uint16_t, uint8_t>, std::u16string> strings;
  };
  // A mass-storage stick: manufacturer 1, product 2, serial number 3 (index 0 when `serial` is
  // empty: the device then has no serial number string).
  static Descriptors MassStorage(const std::u16string& serial, const std::u16string& product = u"Model Stick");

  UsbIoModel(Platform& platform, EFI_HANDLE device, Descriptors descriptors);
  ~UsbIoModel();
  UsbIoModel(const UsbIoModel&) = delete;
  UsbIoModel& operator=(const UsbIoModel&) = delete;
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_USB_IO_PROTOCOL* Protocol() { return &wrap_.proto; }
  // How many string descriptors were asked for, found or not.
  size_t StringReads() const { return string_reads_; }

 private:
  struct Wrap {
    EFI_USB_IO_PROTOCOL proto;
    UsbIoModel* self;
  };
  static UsbIoModel* From(EFI_USB_IO_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* Out);
  static EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL* This, UINT16 LangID, UINT8 StringID,
                                               CHAR16** String);
  static EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL* This, UINT16** Table, UINT16* TableSize);

  Platform& platform_;
  EFI_HANDLE device_;
  Descriptors descriptors_;
  Wrap wrap_;
  bool installed_ = false;
  size_t string_reads_ = 0;
};

// An NVMe controller: a new handle with the controller's device path and the pass-through
// protocol. Admin Identify (opcode 6) with CNS 1 returns the 4096-byte controller data (PCI
// vendor at 0, serial number at 4-23, model number at 24-63, firmware at 64-71, number of
// namespaces at 516), CNS 0 the namespace data of an existing namespace; other commands answer
// EFI_UNSUPPORTED. Every command is recorded.
class NvmeControllerModel {
 public:
  struct Options {
    std::string serial = "NVME0000000000000001";
    std::string model = "Model NVMe";
    std::string firmware = "1.0";
    std::vector<uint32_t> namespaces{1};
    uint64_t namespace_blocks = 0x100000;
  };
  NvmeControllerModel(Platform& platform, PathBytes controller_path, Options options);
  ~NvmeControllerModel();
  NvmeControllerModel(const NvmeControllerModel&) = delete;
  NvmeControllerModel& operator=(const NvmeControllerModel&) = delete;
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return handle_; }
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* Protocol() { return &wrap_.proto; }

  struct Command {
    uint32_t namespace_id;
    uint8_t queue;
    uint8_t opcode;
    uint32_t cdw10;
    uint32_t transfer_length;
    uint64_t timeout;
  };
  const std::vector<Command>& Commands() const { return commands_; }

 private:
  struct Wrap {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL proto;
    NvmeControllerModel* self;
  };
  static NvmeControllerModel* From(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* p) { return reinterpret_cast<Wrap*>(p)->self; }
  static EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                    EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
  static EFI_STATUS EFIAPI GetNextNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId);
  static EFI_STATUS EFIAPI BuildDevicePath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                           EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  static EFI_STATUS EFIAPI GetNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                        UINT32* NamespaceId);
  std::vector<uint8_t> IdentifyController() const;

  Platform& platform_;
  PathBytes path_;
  Options options_;
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode_{};
  Wrap wrap_;
  EFI_HANDLE handle_ = nullptr;
  std::vector<Command> commands_;
};

}  // namespace sim::storage
