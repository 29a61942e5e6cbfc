// Device paths and load options as efibootmgr makes them, through libefiboot (kept in a file of
// its own: its headers define the variable attribute names as macros).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace real_disks {

using Bytes = std::vector<uint8_t>;

// HD(number,GPT,signature,start,count)/File(file), End: the short form "efibootmgr -c" writes
// (and "efibootmgr -r" for a driver option).
Bytes EfibootShortForm(uint32_t number, uint64_t start, uint64_t count, const Bytes& signature, const std::string& file);
// PciRoot(0x0)/Pci(device,0x0)/Sata(port,0xFFFF,0x0) followed by the short form: the whole path
// the UEFI shell's bcfg or an installer stores.
Bytes EfibootSataPath(uint8_t pciDevice, uint16_t sataPort, const Bytes& shortForm);
// An active load option with the description and the path (efi_loadopt_create).
Bytes EfibootLoadOption(const Bytes& path, const std::string& description);

}  // namespace real_disks
