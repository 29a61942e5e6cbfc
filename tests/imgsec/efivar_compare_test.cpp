// The driver's device path text against efivar's formatter, node kind by node kind. Where the two
// follow the UEFI text forms they must agree (hexadecimal digits compared without case); where
// they legitimately differ, the difference is named here with efivar's text and the reason.
#include <map>
#include <string>

#include "common/pool.h"
#include "imgsec/devpath_text.h"
#include "tests/imgsec/devpath_corpus.h"
#include "tests/imgsec/efivar_compare.h"
#include "tests/imgsec/imgsec_world.h"

namespace imgsec_test {
namespace {

struct KnownDifference {
  std::string Efivar;  // efivar's text, normalised
  // Printed when efivar's text no longer equals the entry, to say which difference was expected.
  const char* Reason;
};

// The key is the Name of a corpus entry, and the text is what NormaliseNumbers leaves of efivar's
// output. In the 1394 entry 0xabcdef has become 11259375; in the generic-msg entry the GUID groups
// 0102 and 030405060708 have become 102 and 30405060708. A new entry must be written in this form,
// or the exact comparison in the test fails.
const std::map<std::string, KnownDifference> kKnownDifferences = {
    {"pci",
     {"PciRoot(0)/Pci(1,0)/Pci(0,0)/NVMe(1,1-2-3-4-5-6-7-8)",
      "the NVMe node's IEEE EUI-64 is written from its last byte to its first; efivar writes it in memory order"}},
    {"parallel",
     {"Acpi(67191248,0)",
      "efivar has no ParallelPort() short form and writes the ACPI node with its raw HID"}},
    {"acpi-pnp",
     {"Acpi(202326480,2)",
      "efivar writes a PNP identifier as the raw HID number instead of Acpi(PNPxxxx,...)"}},
    {"acpiex",
     {"PciRoot()",
      "efivar turns an expanded ACPI node with HID PNP0A03 into PciRoot(UIDSTR), dropping the other fields"}},
    {"acpiexp",
     {"PciRoot(UID1)",
      "efivar turns an expanded ACPI node with HID PNP0A03 into PciRoot(UIDSTR) instead of AcpiExp()"}},
    {"acpiexp-nocid",
     {"PciRoot(UID1)",
      "efivar turns an expanded ACPI node with HID PNP0A03 into PciRoot(UIDSTR) instead of AcpiExp()"}},
    {"ata",
     {"Ata(1,0,0)",
      "efivar writes the channel and drive as numbers, not Primary/Secondary and Master/Slave"}},
    {"scsi",
     {"SCSI(1,2)",
      "efivar spells the node SCSI(); the UEFI form is Scsi()"}},
    {"fibre",
     {"Fibre(1122334455667788,0)",
      "efivar writes the WWN in hexadecimal without its 0x prefix"}},
    {"1394",
     {"I1394(11259375)",
      "the 1394 GUID is written as 16 hexadecimal digits; efivar writes a 0x number"}},
    {"infiniband",
     {"Infiniband(1,ffeeddccbbaa997788556611223344,2,3,4)",
      "efivar writes the port GID as reversed raw bytes, not as a GUID"}},
    {"uart-flow",
     {"UartFlowControl(Hardware)",
      "efivar spells the flow-control node UartFlowControl(); the UEFI form is UartFlowCtrl()"}},
    {"sas-vendor",
     {"SAS(5000c500a1b2c3d4,0,0,NoTopology)",
      "efivar writes the SAS address without 0x and does not decode the device topology"}},
    {"ipv4-dhcp",
     {"IPv4(0.0.0.192.168.1.1:69,11,0)",
      "efivar has its own IPv4 form (local address, remote address:port, numeric protocol)"}},
    {"ipv4-static",
     {"IPv4(10.0.0.210.0.0.1:80,6,1)",
      "efivar has its own IPv4 form (local address, remote address:port, numeric protocol)"}},
    {"ipv6",
     {"IPv6([::]:0<->[120:b80d:::100]:,6,0)",
      "efivar has its own IPv6 form ([local]:port<->[remote]:port) and does not write the addresses in groups"}},
    {"uart-default",
     {"Uart(115200,8,d,d)",
      "efivar writes the default baud rate and data bits as 115200 and 8; the UEFI form is DEFAULT"}},
    {"usbclass-other",
     {"UsbClass(ffff,ffff,255,255)",
      "efivar writes UsbClass() with four fields in hexadecimal without 0x; the UEFI form has five"}},
    {"usbwwid",
     {"UsbWwid(781,5567,0,4c53)",
      "efivar writes the IDs in hexadecimal without 0x and the serial number without quotes"}},
    {"fibreex",
     {"Fibre(102030405060708,0)",
      "efivar writes the extended Fibre Channel node as Fibre()"}},
    {"sasex",
     {"S",
      "efivar stops after the first letter of the SasEx node"}},
    {"bluetooth",
     {"Bluetooth(66:55:44:33:22:11)",
      "efivar writes the device address with colons"}},
    {"wifi",
     {"Wi-Fi(48:6f:6d:65:4e:65:74:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0)",
      "efivar writes the SSID as hexadecimal bytes instead of its text"}},
    {"bluetoothle",
     {"BluetoothLE(66:55:44:33:22:11,1)",
      "efivar writes the device address with colons"}},
    {"hd-gpt",
     {"PciRoot(0)/Pci(31,2)/Sata(0,65535,0)/HD(1,GPT,8d4d5e1a-2f57-4c2b-9a61-102132435465,2048,1048576)/File(\\EFI\\BOOT\\BOOTX64.EFI)",
      "a file path node's text is the path itself; efivar wraps it in File()"}},
    {"file",
     {"File(\\EFI\\ubuntu\\grubx64.efi)",
      "a file path node's text is the path itself; efivar wraps it in File()"}},
    {"fv-fvfile",
     {"FvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(462caa21-7614-4503-836e-8ab6f4662331)",
      "efivar spells the firmware volume node FvVol(); the UEFI form is Fv()"}},
    {"ramdisk-other",
     {"Ramdisk(1,2,3,12345678-9abc-def0-102-30405060708)",
      "efivar spells the node Ramdisk(); the UEFI form is RamDisk()"}},
    {"instances",
     {"PciRoot(0)/Pci(1,0)",
      "efivar stops at the first end-of-instance node"}},
    {"generic-msg",
     {"NVDIMM(12345678-9abc-def0-102-30405060708)",
      "messaging subtype 32 (NVDIMM namespace) has no form of its own here and is written generically"}},
    {"generic-type",
     {"Path(16,1,)",
      "efivar writes a trailing comma after the subtype of a node without data"}},
    {"short-pci",
     {"Pci(127,1)",
      "a PCI node shorter than 6 bytes is written generically; efivar reads its fields from beyond the node"}},
};

// Keeps the low byte of each CHAR16, which is exact up to 0xFF; a higher character would come out
// as a different one. A null pointer gives an empty string and is not read through.
std::string Narrow(const CHAR16* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s);
  return out;
}

// An entry missing from the table must be accepted by efivar and give equal texts. A listed one
// must give exactly the recorded text and must still differ from the driver's. The table therefore
// has to be updated both when efivar's output changes and when the two texts come to agree.
TEST(EfivarComparison, AgreesOnEveryNodeKindOrNamesTheDifference) {
  sim::Platform platform;
  // DevicePathToText returns a pool buffer that is freed in the loop, so the utility layer gets
  // the simulated handle and table first.
  UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
  for (const CorpusEntry& e : DevicePathCorpus()) {
    CHAR16* t = DevicePathToText(Dp(e.Path), TRUE);
    // Narrow copies the text into a string, so the buffer can be freed before the comparison.
    const std::string ours = NormaliseNumbers(Narrow(t));
    FreePool(t);
    bool ok = false;
    const std::string theirs = NormaliseNumbers(EfivarText(e.Path, ok));
    auto known = kKnownDifferences.find(e.Name);
    if (known == kKnownDifferences.end()) {
      EXPECT_TRUE(ok) << e.Name;
      EXPECT_EQ(ours, theirs) << e.Name;
    } else {
      // ok is not asserted here: a refused path gives an empty text, which fails against the
      // recorded one because no entry in the table is empty.
      EXPECT_EQ(theirs, known->second.Efivar) << e.Name << ": " << known->second.Reason;
      EXPECT_NE(ours, theirs) << e.Name << " is listed as a difference but the texts agree";
    }
  }
  // The handle and table passed at the top come from the local platform, so null replaces them
  // before it goes out of scope.
  UtilityLayerInit(nullptr, nullptr);
}

TEST(EfivarComparison, NormalisationComparesNumbersByValue) {
  // 0x1F becomes 31 and 0x800 becomes 2048. The GUID is split at its dashes: 8D4D5E1A is
  // hexadecimal but not decimal and goes to lower case, while 102132435465 is a 12-digit decimal
  // number and comes back unchanged.
  EXPECT_EQ(NormaliseNumbers("Pci(0x1F,0x2)/Sata(0,65535,0)/HD(1,GPT,8D4D5E1A-2F57-4C2B-9A61-102132435465,0x800,0x1)"),
            "Pci(31,2)/Sata(0,65535,0)/HD(1,GPT,8d4d5e1a-2f57-4c2b-9a61-102132435465,2048,1)");
  // P and N are not hexadecimal digits, so PNP0A03 is copied as it is and its upper-case A
  // survives.
  EXPECT_EQ(NormaliseNumbers("Acpi(PNP0A03,0x0)/Ata(Primary,Master,0x0)"), "Acpi(PNP0A03,0)/Ata(Primary,Master,0)");
}

}  // namespace
}  // namespace imgsec_test
