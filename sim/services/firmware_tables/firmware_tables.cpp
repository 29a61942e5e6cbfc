#include "sim/services/firmware_tables/firmware_tables.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace sim::firmware_tables {
namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
void Put(Bytes& b, size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}
void PutText(Bytes& b, size_t at, const std::string& text, size_t width) {
  if (b.size() < at + width) b.resize(at + width);
  for (size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}
// The byte that makes [from, from + length) sum to zero, put at `at`.
void Checksum(Bytes& b, size_t at, size_t from, size_t length) {
  b[at] = 0;
  uint8_t sum = 0;
  for (size_t i = from; i < from + length; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[at] = static_cast<uint8_t>(-sum);
}

// A system description table: the 36-byte header, then `body`.
Bytes Table(const char* signature, uint8_t revision, const std::string& oem, const Bytes& body) {
  Bytes t(36);
  std::memcpy(t.data(), signature, 4);
  Put<uint32_t>(t, 4, static_cast<uint32_t>(36 + body.size()));
  t[8] = revision;
  PutText(t, 10, oem, 6);
  PutText(t, 16, "BTLYRMDL", 8);
  Put<uint32_t>(t, 24, 1);
  PutText(t, 28, "BTLY", 4);
  Put<uint32_t>(t, 32, 1);
  t.insert(t.end(), body.begin(), body.end());
  Checksum(t, 9, 0, t.size());
  return t;
}

}  // namespace

void FirmwareTables::Install(Platform& platform) {
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // Everything ACPI in one reclaimable page run, laid out at fixed offsets.
  constexpr size_t kRsdp = 0, kXsdt = 0x40, kFadt = 0x100, kDsdt = 0x300, kMadt = 0x400, kSize = 0x1000;
  EFI_PHYSICAL_ADDRESS acpi = 0xFFFFFFFF;
  if (bs->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, 1, &acpi) != EFI_SUCCESS) return;
  Bytes area(kSize);

  const Bytes dsdt = Table("DSDT", 2, config_.OemId, {});
  // FADT of ACPI 6.4, hardware-reduced: no PM blocks, no FACS.
  Bytes fadt(276 - 36);
  auto f = [](size_t offset) { return offset - 36; };
  Put<uint32_t>(fadt, f(40), static_cast<uint32_t>(acpi + kDsdt));
  Put<uint16_t>(fadt, f(109), 0x0003);                 // IAPC_BOOT_ARCH: legacy devices, 8042
  Put<uint32_t>(fadt, f(112), (1u << 20) | (1u << 4));  // HW_REDUCED_ACPI, PWR_BUTTON as a device
  fadt[f(131)] = 4;                                    // minor version
  Put<uint64_t>(fadt, f(140), acpi + kDsdt);           // X_DSDT
  const Bytes fadtTable = Table("FACP", 6, config_.OemId, fadt);

  Bytes madt;
  Put<uint32_t>(madt, 0, 0xFEE00000);  // local APIC address
  Put<uint32_t>(madt, 4, 1);           // PCAT_COMPAT
  const uint8_t localApic[8] = {0, 8, 0, 0, 1, 0, 0, 0};  // processor 0, APIC ID 0, enabled
  madt.insert(madt.end(), localApic, localApic + 8);
  Bytes ioApic(12);
  ioApic[0] = 1;
  ioApic[1] = 12;
  Put<uint32_t>(ioApic, 4, 0xFEC00000);
  madt.insert(madt.end(), ioApic.begin(), ioApic.end());
  const Bytes madtTable = Table("APIC", 5, config_.OemId, madt);

  Bytes xsdt;
  Put<uint64_t>(xsdt, 0, acpi + kFadt);
  Put<uint64_t>(xsdt, 8, acpi + kMadt);
  const Bytes xsdtTable = Table("XSDT", 1, config_.OemId, xsdt);

  Bytes rsdp(36);
  std::memcpy(rsdp.data(), "RSD PTR ", 8);
  PutText(rsdp, 9, config_.OemId, 6);
  rsdp[15] = 2;
  Put<uint32_t>(rsdp, 20, 36);
  Put<uint64_t>(rsdp, 24, acpi + kXsdt);
  Checksum(rsdp, 8, 0, 20);
  Checksum(rsdp, 32, 0, 36);

  for (const auto& [offset, bytes] : {std::pair<size_t, const Bytes*>{kRsdp, &rsdp}, {kXsdt, &xsdtTable}, {kFadt, &fadtTable},
                                      {kDsdt, &dsdt}, {kMadt, &madtTable}})
    std::memcpy(area.data() + offset, bytes->data(), bytes->size());
  std::memcpy(reinterpret_cast<void*>(acpi), area.data(), area.size());
  bs->InstallConfigurationTable(&kAcpi20TableGuid, reinterpret_cast<void*>(acpi + kRsdp));

  // SMBIOS 3: the structures (each formatted part, then its strings), then the entry point.
  Bytes structures;
  auto add = [&structures](Bytes formatted, const std::vector<std::string>& strings) {
    structures.insert(structures.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
      structures.insert(structures.end(), s.begin(), s.end());
      structures.push_back(0);
    }
    if (strings.empty()) structures.push_back(0);
    structures.push_back(0);
  };
  Bytes bios(26);
  bios[0] = 0;
  bios[1] = 26;
  Put<uint16_t>(bios, 2, 0);
  bios[4] = 1;  // vendor
  bios[5] = 2;  // version
  Put<uint16_t>(bios, 6, 0xE800);
  bios[8] = 3;      // release date
  bios[9] = 0xFF;   // ROM size given in the extended field
  Put<uint64_t>(bios, 10, 1ull << 3);  // the characteristics word is not used; the extension bytes are
  bios[18] = 0x01;  // ACPI supported
  bios[19] = 0x08 | 0x04 | 0x10;  // UEFI, targeted content distribution, virtual machine
  bios[20] = 1;
  bios[21] = 0;
  bios[22] = 0xFF;
  bios[23] = 0xFF;
  Put<uint16_t>(bios, 24, 16);  // 16 MiB
  add(bios, {config_.Vendor, config_.BiosVersion, config_.BiosDate});
  Bytes system(27);
  system[0] = 1;
  system[1] = 27;
  Put<uint16_t>(system, 2, 1);
  system[4] = 1;
  system[5] = 2;
  system[6] = 3;
  system[7] = 4;
  for (int i = 0; i < 16; ++i) system[8 + i] = static_cast<uint8_t>(0xB0 + i);
  system[24] = 6;  // woken by the power switch
  system[25] = 5;
  system[26] = 6;
  add(system, {config_.Manufacturer, config_.Product, "1", "0000-0001", "Model", "Bootlayer"});
  Bytes end(4);
  end[0] = 127;
  end[1] = 4;
  Put<uint16_t>(end, 2, 2);
  add(end, {});

  EFI_PHYSICAL_ADDRESS smbios = 0xFFFFFFFF;
  const UINTN pages = EFI_SIZE_TO_PAGES(structures.size() + 32);
  if (bs->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, pages, &smbios) != EFI_SUCCESS) return;
  Bytes entry(24);
  std::memcpy(entry.data(), "_SM3_", 5);
  entry[6] = 24;
  entry[7] = 3;
  entry[8] = 3;
  entry[10] = 1;
  Put<uint32_t>(entry, 12, static_cast<uint32_t>(structures.size()));
  Put<uint64_t>(entry, 16, smbios + 32);
  Checksum(entry, 5, 0, 24);
  std::memcpy(reinterpret_cast<void*>(smbios), entry.data(), entry.size());
  std::memcpy(reinterpret_cast<void*>(smbios + 32), structures.data(), structures.size());
  bs->InstallConfigurationTable(&kSmbios3TableGuid, reinterpret_cast<void*>(smbios));
}

}  // namespace sim::firmware_tables
