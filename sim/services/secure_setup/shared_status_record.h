// The platform component behind the shared status protocol (13D37DF1-017E-4B16-BDA8-A3A44DF87CA4):
// its interface points at the component's own record, which holds at offset 0x50 the 32-bit
// physical address of a small status record starting with the signature "CVBB". Other firmware
// reads the two bytes that the boot manager writes over the start of that record.
//
// Both records live in one page below 4 GiB, allocated anew at every boot; at the end of each
// boot the component keeps the status record's first four bytes.
//
//   auto status = std::make_shared<sim::secure_setup::SharedStatusRecord>();
//   machine.AddComponent(status);
//   ... boot ...
//   status->AtEnd().back();   // {1, 0, 'B', 'B'} after the boot manager wrote 1 and 0
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "uefi/protocols/shared_status.h"

namespace sim::secure_setup {

class SharedStatusRecord : public machine::ComponentModel {
 public:
  using Head = std::array<uint8_t, 4>;

  std::string Name() const override { return "shared status record"; }
  void Install(Platform& platform) override;
  void Uninstall(Platform& platform) override;

  // What the status record holds at power-on (default the signature "CVBB").
  void SetInitialHead(Head head) { initial_ = head; }
  // The status record's first four bytes at the end of each boot, in boot order.
  const std::vector<Head>& AtEnd() const { return at_end_; }
  // The physical address of the status record in the boot in progress (0 when none).
  uint64_t RecordAddress() const { return page_ == 0 ? 0 : page_ + kStatusOffset; }

 private:
  static constexpr uint64_t kOwnerOffset = 0x100;
  static constexpr uint64_t kStatusOffset = 0x800;

  Head initial_{'C', 'V', 'B', 'B'};
  SharedStatusProtocol interface_{};
  EFI_HANDLE handle_ = nullptr;
  EFI_PHYSICAL_ADDRESS page_ = 0;
  std::vector<Head> at_end_;
};

}  // namespace sim::secure_setup
