// The network controller driver: binds PCI network controllers (base class 0x02) and produces
// one child per controller with the device path <controller>/MAC(address,type) and
// EFI_LOAD_FILE_PROTOCOL, which hands out the controller's configured boot image (a network
// boot server's answer) or EFI_NOT_FOUND when the network offers none. RemainingDevicePath:
// NULL or the controller's own MAC node produce the child, an end node none.
//
//   sim::network::NetworkDriver net(platform);
//   net.Configure(nicPath, {.Mac = {0x02, 0, 0, 0, 0x19, 0}, .BootImage = MakeTestImage(...)});
//   net.Install();
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/devices/pci/model_driver.h"
#include "uefi/protocols/file_system.h"
#include "uefi/protocols/pci.h"

namespace sim::network {

using devices::PathBytes;

struct NicConfig {
  uint8_t Mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};  // all zero after 0x02: derived from the location
  uint8_t IfType = 1;                                     // ARP hardware type: Ethernet
  std::vector<uint8_t> BootImage;                          // empty: no boot server answers
  bool LinkUp = true;                                      // cable plugged in
};

class MacDevice {
 public:
  MacDevice(PathBytes path, NicConfig config);
  EFI_HANDLE Handle() const { return handle_; }
  const PathBytes& DevicePath() const { return path_; }
  EFI_LOAD_FILE_PROTOCOL* Protocol() { return &wrap_.proto; }
  unsigned LoadFileCalls() const { return calls_; }
  const NicConfig& Config() const { return config_; }

 private:
  friend class NetworkDriver;
  struct Wrap {
    EFI_LOAD_FILE_PROTOCOL proto;
    MacDevice* self;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, VOID*);

  Wrap wrap_{};
  EFI_HANDLE handle_ = nullptr;
  PathBytes path_;
  NicConfig config_;
  unsigned calls_ = 0;
};

class NetworkDriver : public devices::ModelDriver {
 public:
  static constexpr UINT32 kVersion = 0x10;
  explicit NetworkDriver(Platform& platform);
  ~NetworkDriver() override;

  void Configure(const PathBytes& controller_path, NicConfig config) { configs_[controller_path] = std::move(config); }
  MacDevice* MacOf(EFI_HANDLE controller) const;

 protected:
  EFI_STATUS Supported(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Start(EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL* remaining) override;
  EFI_STATUS Stop(EFI_HANDLE controller, UINTN count, EFI_HANDLE* children) override;

 private:
  struct State {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    PathBytes Path;
    NicConfig Config;
    std::unique_ptr<MacDevice> Mac;
  };
  NicConfig ConfigFor(const PathBytes& path, EFI_PCI_IO_PROTOCOL* pci_io) const;

  std::map<PathBytes, NicConfig> configs_;
  std::map<EFI_HANDLE, State> states_;
};

}  // namespace sim::network
