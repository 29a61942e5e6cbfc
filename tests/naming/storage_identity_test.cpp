// The storage models' self-descriptions that the identity readers rest on: disk info IDENTIFY,
// USB string descriptors and the NVMe controller's admin Identify, including their refusals.
#include <gtest/gtest.h>

#include "tests/naming/naming_fixture.h"

namespace naming_test {
namespace {

class StorageIdentityTest : public NamingTest {};

TEST_F(StorageIdentityTest, DiskInfoIdentifyNeedsA512ByteBuffer) {
  EFI_HANDLE disk = AddGptDisk(sim::storage::SataDiskPath(Ahci(), 2));
  auto& info = storage.AddAtaIdentity(disk, "SER", "MODEL");
  EFI_DISK_INFO_PROTOCOL* p = info.Protocol();
  uint8_t data[512];
  UINT32 size = 100;
  // The refused call writes the required 512 back into size, so the second call can pass the same
  // variable on unchanged.
  EXPECT_EQ(p->Identify(p, data, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 512u);
  ASSERT_EQ(p->Identify(p, data, &size), EFI_SUCCESS);
  // ATA strings hold two characters per 16-bit word, the first in the high byte, so each pair
  // reads swapped in memory: "SER" padded with a space becomes "ES R", and "MODE" becomes "OMED".
  EXPECT_EQ(Bytes(data + 20, data + 24), (Bytes{'E', 'S', ' ', 'R'}));
  EXPECT_EQ(Bytes(data + 54, data + 58), (Bytes{'O', 'M', 'E', 'D'}));
  EXPECT_TRUE(p->Interface == EFI_DISK_INFO_AHCI_INTERFACE_GUID);
}

TEST_F(StorageIdentityTest, UsbStringDescriptorsByIndexAndLanguage) {
  EFI_HANDLE stick = UsbStickWithPartition(u"XYZ");
  void* iface = nullptr;
  {
    sim::ModelScope scope(platform);
    ASSERT_EQ(platform.BootServices()->HandleProtocol(stick, &EFI_USB_IO_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  }
  auto* usb = static_cast<EFI_USB_IO_PROTOCOL*>(iface);
  EFI_USB_DEVICE_DESCRIPTOR d{};
  ASSERT_EQ(usb->UsbGetDeviceDescriptor(usb, &d), EFI_SUCCESS);
  EXPECT_EQ(d.StrSerialNumber, 3);
  CHAR16* s = nullptr;
  // The index is the one the device descriptor gave for the serial number; 0x0409 is US English.
  // The caller owns the returned string and frees it.
  ASSERT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, 3, &s), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(s), u"XYZ");
  FreePool(s);
  // The three refusals are a known index in another language, an index with no string, and index
  // 0, which USB reserves for the table of languages.
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0407, 3, &s), EFI_NOT_FOUND);
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, 9, &s), EFI_NOT_FOUND);
  EXPECT_EQ(usb->UsbGetStringDescriptor(usb, 0x0409, 0, &s), EFI_NOT_FOUND);
}

TEST_F(StorageIdentityTest, NvmeControllerAnswersIdentifyAndRefusesTheRest) {
  const Bytes pci = Path({PciRoot(0), Pci(0x1C, 0)});
  // The ids leave a gap on purpose: 3 and 4 lie between existing namespaces and serve as the
  // missing ones below.
  auto& nvme = storage.AddNvmeController(pci, {.serial = "S1", .model = "M1", .namespaces = {2, 5}});
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* p = nvme.Protocol();
  std::vector<uint8_t> buffer(4096);
  EFI_NVM_EXPRESS_COMMAND cmd{};
  EFI_NVM_EXPRESS_COMPLETION done{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  packet.TransferBuffer = buffer.data();
  packet.NvmeCmd = &cmd;
  packet.NvmeCompletion = &done;
  // The packet keeps pointers to cmd and buffer, so each run clears and refills the same command.
  // The buffer is shared as well: check its contents before the next run.
  auto run = [&](UINT32 nsid, uint8_t opcode, uint32_t cns, UINT32 length, uint8_t queue = NVME_ADMIN_QUEUE) {
    cmd = {};
    cmd.Cdw0 = NvmeCdw0(opcode, NORMAL_CMD);
    cmd.Flags = CDW10_VALID;
    cmd.Cdw10 = cns;
    packet.TransferLength = length;
    packet.QueueType = queue;
    return p->PassThru(p, nsid, &packet, nullptr);
  };
  // Opcode 6 is Identify; a cns of 1 asks for the controller and 0 for the namespace in nsid. The
  // serial number fills 20 bytes from offset 4, padded with spaces, and the model follows at 24.
  ASSERT_EQ(run(0, 6, 1, 4096), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer.begin() + 4, buffer.begin() + 24), "S1" + std::string(18, ' '));
  EXPECT_EQ(std::string(buffer.begin() + 24, buffer.begin() + 26), "M1");
  EXPECT_EQ(run(0, 6, 1, 512), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(run(5, 6, 0, 4096), EFI_SUCCESS);
  EXPECT_EQ(run(3, 6, 0, 4096), EFI_INVALID_PARAMETER);
  EXPECT_EQ(run(0, 2, 0, 4096), EFI_UNSUPPORTED);             // Get Log Page
  EXPECT_EQ(run(2, 6, 0, 4096, NVME_IO_QUEUE), EFI_UNSUPPORTED);  // not an admin command
  // Refused commands are recorded too: two runs succeeded and four failed.
  EXPECT_EQ(nvme.Commands().size(), 6u);

  // The all-namespaces value starts the enumeration; each call then replaces the id with the next
  // one, until 5 has no successor.
  UINT32 ns = NVME_ALL_NAMESPACES;
  ASSERT_EQ(p->GetNextNamespace(p, &ns), EFI_SUCCESS);
  EXPECT_EQ(ns, 2u);
  ASSERT_EQ(p->GetNextNamespace(p, &ns), EFI_SUCCESS);
  EXPECT_EQ(ns, 5u);
  EXPECT_EQ(p->GetNextNamespace(p, &ns), EFI_NOT_FOUND);
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  ASSERT_EQ(p->BuildDevicePath(p, 5, &node), EFI_SUCCESS);
  UINT32 back = 0;
  EXPECT_EQ(p->GetNamespace(p, node, &back), EFI_SUCCESS);
  EXPECT_EQ(back, 5u);
  FreePool(node);
  EXPECT_EQ(p->BuildDevicePath(p, 4, &node), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace naming_test
