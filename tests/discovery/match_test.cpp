// The match rules against the storage models over the disk images the real tools built, and
// against network boot devices; the walk of MatchDevicesToOptions over devices and options.
#include "tests/discovery/discovery_fixture.h"

namespace discovery_test {
namespace {

using loadopt_test::kDataSignature;
using loadopt_test::kEspSignature;

// Builds device paths node by node, stores them as boot options and asks the matcher whether a
// given device satisfies them. The two table tests check one option against one device at a time
// and drop the option after each row, so no row sees the option of another. The last two tests
// fill both the option list and the discovered-device list and run MatchDevicesToOptions over
// them; there the order of the devices, earlier matches and the legacy entry of a device decide
// the outcome.
Bytes Ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes UriNode(const std::string& uri) { return Node(3, 0x18, Ascii(uri)); }
Bytes Ipv4Node(uint8_t last) {
  // The local address takes the first four payload bytes, so Ipv4Node(7) stands for 0.0.0.7. The
  // other fields stay zero, which leaves the address as the sole difference between two such
  // nodes.
  Bytes payload(23, 0);
  payload[3] = last;
  return Node(3, 0x0C, payload);
}
Bytes UsbClassNode(uint16_t vendor, uint8_t cls) {
  Bytes payload;
  Put16(payload, vendor);
  // 0xFFFF as product and 0xFF as subclass and protocol are wildcards. UsbClassNode(0xFFFF, 0xFF)
  // therefore names any USB device, while a real vendor or class narrows it.
  Put16(payload, 0xFFFF);
  payload.insert(payload.end(), {cls, 0xFF, 0xFF});
  return Node(3, 0x0F, payload);
}
// A device path made of two instances.
Bytes TwoInstances(const Bytes& a, const Bytes& b) {
  // `a` must end with its 4-byte end node: the byte three from the end is that node's subtype, and
  // changing it turns the end of the path into a separator. `b` keeps its own end node and closes
  // the whole. Concat, by contrast, leaves both ends in place and so yields a list of two separate
  // paths.
  Bytes out = a;
  out[out.size() - 3] = 0x01;  // End-Instance
  Append(out, b);
  return out;
}

struct MatchCase {
  const char* name;
  // The option's whole file path list: one path, several paths in a row, or one path with several
  // instances.
  Bytes paths;
  // Decides whether paths after the first one count.
  bool firmwareCreated;
  int device;  // 0 ESP partition of the GPT disk, 1 the stick, 2 the GPT disk's data partition
  bool matches;
};

TEST_F(DiscoveryTest, MatchRulesOnDisksAndFiles) {
  AddTestDisks();
  const std::vector<EFI_HANDLE> parts = PartitionsOf(gpt);
  const EFI_HANDLE data = parts.size() > 1 ? parts[1] : nullptr;
  ASSERT_NE(esp, nullptr);
  const Bytes espPath = PathOf(esp);
  const Bytes stickPath = PathOf(stick);
  const Bytes loader = FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  const Bytes missing = FileNode(u"\\EFI\\none.efi");
  const EFI_HANDLE devices[] = {esp, stick, data};

  const MatchCase cases[] = {
      // Rule 1: the path leads to the device; only a file may be left over.
      {"full path", espPath, false, 0, true},
      {"full path and file", WithNode(espPath, loader), false, 0, true},
      {"full path and a file the rule does not open", WithNode(espPath, missing), false, 0, true},
      {"full path of another device", espPath, false, 1, false},
      {"full path and a non-file node", WithNode(espPath, Pci(1, 0)), false, 0, false},
      // A whole disk, without partition or file: any of its partitions, no other device.
      {"the whole disk, its first partition", PathOf(gpt), false, 0, true},
      {"the whole disk, its data partition", PathOf(gpt), false, 2, true},
      {"the whole disk is not the stick", PathOf(gpt), false, 1, false},
      {"a controller is no whole disk", Path({Pci(0x17, 0)}), false, 0, false},
      // Rule 2: the partition's hard-drive node and a file on it.
      {"short form", Path({HardDrive(1, kEspSignature), FileNode(u"\\EFI\\x\\loader.efi")}), false, 0, true},
      {"short form, file missing", Path({HardDrive(1, kEspSignature), missing}), false, 0, false},
      {"short form without file", Path({HardDrive(1, kEspSignature)}), false, 0, false},
      {"short form, other partition number", Path({HardDrive(2, kEspSignature), loader}), false, 0, false},
      {"short form, other signature", Path({HardDrive(1, kDataSignature), loader}), false, 0, false},
      {"short form, other signature type", Path({HardDrive(1, kEspSignature, 0x800, 0x1000, 1), loader}), false, 0,
       false},
      {"short form of the data partition", Path({HardDrive(2, kDataSignature), FileNode(u"\\EFI\\x\\loader.efi")}),
       false, 2, true},
      {"short form on a whole disk", Path({HardDrive(1, kEspSignature), loader}), false, 1, false},
      // Rule 3: a file that opens on the device.
      {"file on the stick", Path({loader}), false, 1, true},
      {"file on the partition", Path({loader}), false, 0, true},
      {"missing file", Path({missing}), false, 1, false},
      // Rule 4: any USB device.
      {"any USB device", Path({UsbClassNode(0xFFFF, 0xFF)}), false, 1, true},
      {"any USB device is no SATA partition", Path({UsbClassNode(0xFFFF, 0xFF)}), false, 0, false},
      {"a USB class node naming a vendor", Path({UsbClassNode(0x1234, 0xFF)}), false, 1, false},
      {"a USB class node naming a class", Path({UsbClassNode(0xFFFF, 0x08)}), false, 1, false},
      // Rule 6: the identity string.
      {"stick serial", IdentityPath(u"STICK-7"), false, 1, true},
      {"other serial", IdentityPath(u"STICK-8"), false, 1, false},
      {"serial on another device", IdentityPath(u"STICK-7"), false, 0, false},
      {"serial prefix", IdentityPath(u"STICK-"), false, 1, false},
      // Which device paths of the list count.
      {"ours: device and identity", Concat(stickPath, IdentityPath(u"STICK-7")), true, 1, true},
      {"ours: identity of another stick", Concat(stickPath, IdentityPath(u"STICK-8")), true, 1, false},
      {"user's: only the first path counts", Concat(stickPath, IdentityPath(u"STICK-8")), false, 1, true},
      {"user's: first path of another device", Concat(espPath, IdentityPath(u"STICK-7")), false, 1, false},
      // Every instance must match.
      {"two matching instances", TwoInstances(stickPath, Path({loader})), false, 1, true},
      {"one instance does not match", TwoInstances(stickPath, Path({missing})), false, 1, false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(devices[c.device], nullptr);
    BootOption* o = Stored(c.paths, c.firmwareCreated);
    EXPECT_EQ(Matches(o, devices[c.device]), c.matches);
    DropBootOption(o);
  }
}

TEST_F(DiscoveryTest, MatchRulesForHttpBootAddresses) {
  // The network path up to the MAC node, shared by the three devices, which differ in what follows
  // it.
  const Bytes nic = Path({PciRoot(0), Pci(0x19, 0), Mac(1)});
  // A device with an empty URI node takes any URI from an option, while one that carries a URI
  // accepts only the same one.
  const EFI_HANDLE emptyUri = AddPathHandle(WithNode(WithNode(nic, Ipv4Node(7)), UriNode("")));
  const EFI_HANDLE withUri = AddPathHandle(WithNode(WithNode(nic, Ipv4Node(8)), UriNode("http://a/boot.efi")));
  // Ends at the IPv4 node; without a URI node it must not answer an HTTP address.
  const EFI_HANDLE pxe = AddPathHandle(WithNode(nic, Ipv4Node(9)));
  // Same PCI location, other MAC address: the card's position alone must not make a match.
  const Bytes otherNic = Path({PciRoot(0), Pci(0x19, 0), Mac(2)});
  const struct {
    const char* name;
    Bytes path;
    EFI_HANDLE device;
    bool matches;
  } cases[] = {
      {"short form, device URI empty", Path({UriNode("http://x/y.efi")}), emptyUri, true},
      {"short form, same URI", Path({UriNode("http://a/boot.efi")}), withUri, true},
      {"short form, other URI", Path({UriNode("http://b/boot.efi")}), withUri, false},
      {"short form, device without URI", Path({UriNode("http://a/boot.efi")}), pxe, false},
      {"long form, other IPv4 address, device URI empty",
       WithNode(WithNode(nic, Ipv4Node(1)), UriNode("http://x/y.efi")), emptyUri, true},
      {"long form, other IPv4 address, same URI", WithNode(WithNode(nic, Ipv4Node(1)), UriNode("http://a/boot.efi")),
       withUri, true},
      {"long form, other URI", WithNode(WithNode(nic, Ipv4Node(1)), UriNode("http://b/boot.efi")), withUri, false},
      {"long form, other MAC", WithNode(WithNode(otherNic, Ipv4Node(7)), UriNode("")), emptyUri, false},
      {"long form, one node more", WithNode(WithNode(WithNode(nic, Ipv4Node(7)), Ipv4Node(7)), UriNode("")), emptyUri,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootOption* o = Stored(c.path);
    EXPECT_EQ(Matches(o, c.device), c.matches);
    DropBootOption(o);
  }
}

TEST_F(DiscoveryTest, OneUefiDeviceSatisfiesSeveralOptionsAndIsDroppedOnceAfterTheWalk) {
  AddTestDisks();
  BootOption* full = Stored(WithNode(PathOf(stick), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")), false, 1);
  BootOption* file = Stored(Path({FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")}), false, 2);
  // Carries the stick's exact path, so only IsGroupEntry keeps it from being matched.
  BootOption* group = Stored(PathOf(stick), true, 3);
  group->IsGroupEntry = TRUE;
  BootOption* taken = Stored(PathOf(stick), false, 4);
  // Already matched before the walk. Its path leads to the stick, so a walk that overwrote earlier
  // matches would change this handle.
  taken->MatchedHandle = esp;
  BootOption* unrelated = Stored(Path({FileNode(u"\\EFI\\none.efi")}), false, 5);
  // The stick has to come first: the loader file opens on both devices, and the first one that
  // fits takes the option.
  NewDiscoveredDevice(stick, kNoLegacyIndex, nullptr);
  NewDiscoveredDevice(esp, kNoLegacyIndex, nullptr);

  Run(MatchDevicesToOptions);
  EXPECT_EQ(full->MatchedHandle, stick);
  // The file opens on the stick first; the partition comes later in the list.
  EXPECT_EQ(file->MatchedHandle, stick);
  EXPECT_EQ(group->MatchedHandle, nullptr);
  EXPECT_EQ(taken->MatchedHandle, esp);
  EXPECT_EQ(unrelated->MatchedHandle, nullptr);
  // The stick took two options and leaves the list once. The partition stays, since the handle
  // preset in `taken` is no match made by this walk.
  EXPECT_EQ(Devices(), std::vector<EFI_HANDLE>{esp});
}

TEST_F(DiscoveryTest, ALegacyDeviceIsNeverTakenByAUefiOption) {
  AddTestDisks();
  // The device record keeps this address, as the last check shows, so the entry must live until
  // the end of the test.
  BBS_TABLE entry = {};
  // The path leads to the handle recorded in the BBS entry, yet a legacy device matches only
  // legacy options.
  BootOption* uefi = Stored(PathOf(stick), false, 1);
  // A real index together with an entry makes this a legacy device; kNoLegacyIndex with a null
  // entry, used further down, makes a UEFI one.
  NewDiscoveredDevice(stick, 0, &entry);
  Run(MatchDevicesToOptions);
  EXPECT_EQ(uefi->MatchedHandle, nullptr);
  EXPECT_EQ(uefi->LegacyEntry, nullptr);
  ASSERT_EQ(DiscoveredDeviceList.Count, 1u);

  // The same device as a UEFI device takes the option.
  NewDiscoveredDevice(stick, kNoLegacyIndex, nullptr);
  // The list now holds the legacy device and then the UEFI one, both with the same handle. One
  // leaves, and the entry pointer of the one left proves that it was the UEFI device.
  Run(MatchDevicesToOptions);
  EXPECT_EQ(uefi->MatchedHandle, stick);
  ASSERT_EQ(DiscoveredDeviceList.Count, 1u);
  EXPECT_EQ(DiscoveredDeviceList.First->LegacyEntry, &entry);
}

}  // namespace
}  // namespace discovery_test
