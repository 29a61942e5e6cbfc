/*
 * Builds a table of binary device paths paired with the text expected for them. Body collects the
 * fields of a node in little-endian order, N and MakeNode put the type, subtype and length in
 * front, and MakePath joins the nodes and closes them with an end node. Build gathers the entries
 * into one vector, which DevicePathCorpus creates on its first call and then keeps. The field
 * order in a body is the binary order of the node, which often differs from the order in the text.
 */
#include "tests/imgsec/devpath_corpus.h"

#include <cstring>

namespace imgsec_test {

// The length counts the four header bytes as well as the body and is stored low byte first: an
// 8-byte body gives 12, stored as 0C 00. Since the field has 16 bits, a body may hold at most
// 65531 bytes.
std::vector<uint8_t> MakeNode(uint8_t type, uint8_t subType, const std::vector<uint8_t>& body) {
  const size_t length = body.size() + 4;
  std::vector<uint8_t> n{type, subType, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

// An empty list still gives a valid path of four bytes, the end node alone. The nodes are copied
// unchecked, so malformed ones can be put into a path as well.
std::vector<uint8_t> MakePath(const std::vector<std::vector<uint8_t>>& nodes) {
  std::vector<uint8_t> p;
  for (const auto& n : nodes) p.insert(p.end(), n.begin(), n.end());
  p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

namespace {

using B = std::vector<uint8_t>;

// Little-endian field builder.
struct Body {
  B b;
  Body& u8(uint8_t v) { b.push_back(v); return *this; }
  // The wider writers are built on this one, low half first, so the bytes come out little-endian
  // whatever the host's byte order is. No padding is added, and fields may therefore be unaligned,
  // as in the bmc entry.
  Body& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Body& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Body& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Body& bytes(const B& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
  // Pass false for zero where the node's length alone bounds the string, as in the uri and iscsi
  // entries; a terminator would then become part of the node's data.
  Body& str(const std::string& s, bool zero = true) {
    b.insert(b.end(), s.begin(), s.end());
    if (zero) b.push_back(0);
    return *this;
  }
  Body& wstr(const std::u16string& s) {
    for (char16_t c : s) u16(c);
    return u16(0);
  }
  // GUID in its binary layout from the text form's fields.
  Body& guid(uint32_t d1, uint16_t d2, uint16_t d3, B d4) { return u32(d1).u16(d2).u16(d3).bytes(d4); }
};

B N(uint8_t t, uint8_t s, const Body& body) { return MakeNode(t, s, body.b); }

// The low half of the ID, 0x41D0, is the compressed form of the letters PNP and the high half is
// the product number, here 0A03. The second field is the UID, which the text shows as 0x0.
const B kPciRoot0 = N(2, 1, Body().u32(0x0A0341D0).u32(0));
// The function comes before the device in the binary node, while the text puts the device first:
// Pci(0x1F,0x2).
const B kPci1F2 = N(1, 1, Body().u8(2).u8(0x1F));

std::vector<CorpusEntry> Build() {
  std::vector<CorpusEntry> c;
  // The end node is added here, so callers pass only the nodes that carry content.
  auto add = [&](std::string name, std::vector<B> nodes, std::string text) {
    c.push_back({std::move(name), MakePath(nodes), std::move(text)});
  };
  // Hardware
  add("pci", {kPciRoot0, N(1, 1, Body().u8(0).u8(1)), N(1, 1, Body().u8(0).u8(0)),
              N(3, 23, Body().u32(1).bytes({1, 2, 3, 4, 5, 6, 7, 8}))},
      "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/NVMe(0x1,08-07-06-05-04-03-02-01)");
  add("pccard", {N(1, 2, Body().u8(3))}, "PcCard(0x3)");
  add("memmap", {N(1, 3, Body().u32(11).u64(0xFF000000).u64(0xFFFFFFFF))}, "MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)");
  add("vendor-hw", {N(1, 4, Body().guid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}).bytes({0x0A, 0x0B, 0x0C, 0x0D}))},
      "VenHw(12345678-9ABC-DEF0-0102-030405060708,0A0B0C0D)");
  // Without bytes after the GUID the text drops the comma too, unlike the entry above.
  add("vendor-hw-nodata", {N(1, 4, Body().guid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}))},
      "VenHw(12345678-9ABC-DEF0-0102-030405060708)");
  add("controller", {N(1, 5, Body().u32(2))}, "Ctrl(0x2)");
  add("bmc", {N(1, 6, Body().u8(1).u64(0xCA2))}, "BMC(0x1,0xCA2)");
  // ACPI
  add("pciroot", {N(2, 1, Body().u32(0x0A0341D0).u32(1))}, "PciRoot(0x1)");
  add("pcieroot", {N(2, 1, Body().u32(0x0A0841D0).u32(0))}, "PcieRoot(0x0)");
  add("floppy", {N(2, 1, Body().u32(0x060441D0).u32(0))}, "Floppy(0x0)");
  add("keyboard", {N(2, 1, Body().u32(0x030141D0).u32(0))}, "Keyboard(0x0)");
  add("serial", {N(2, 1, Body().u32(0x050141D0).u32(1))}, "Serial(0x1)");
  add("parallel", {N(2, 1, Body().u32(0x040141D0).u32(0))}, "ParallelPort(0x0)");
  add("acpi-pnp", {N(2, 1, Body().u32(0x0C0F41D0).u32(2))}, "Acpi(PNP0C0F,0x2)");
  // The low half is 0x5678 and not the PNP code, so the whole ID is written as a number instead of
  // as PNP and four digits.
  add("acpi-nonpnp", {N(2, 1, Body().u32(0x12345678).u32(0))}, "Acpi(0x12345678,0x0)");
  // The binary order is HID, UID, CID and then the HID, UID and CID strings. The text puts the CID
  // before the UID in both groups, so the empty UID string ends up last and leaves the trailing
  // comma.
  add("acpiex", {N(2, 2, Body().u32(0x0A0341D0).u32(5).u32(0x0A0841D0).str("HIDS").str("").str("CIDS"))},
      "AcpiEx(PNP0A03,PNP0A08,0x5,HIDS,CIDS,)");
  // Empty HID and CID strings with a UID string present select the short AcpiExp form, which shows
  // that string in place of the numeric UID.
  add("acpiexp", {N(2, 2, Body().u32(0x0A0341D0).u32(0).u32(0x0A0841D0).str("").str("UID1").str(""))},
      "AcpiExp(PNP0A03,PNP0A08,UID1)");
  // A CID of zero means that there is none and is written as 0, not as a PNP name.
  add("acpiexp-nocid", {N(2, 2, Body().u32(0x0A0341D0).u32(0).u32(0).str("").str("UID1").str(""))},
      "AcpiExp(PNP0A03,0,UID1)");
  // One node may hold several addresses; their number follows from its length, here 8 body bytes /
  // 4 = 2.
  add("acpiadr", {kPciRoot0, N(1, 1, Body().u8(0).u8(2)), N(2, 3, Body().u32(0x80010100).u32(0x80010200))},
      "PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80010100,0x80010200)");
  // Messaging
  add("ata", {N(3, 1, Body().u8(1).u8(0).u16(0))}, "Ata(Secondary,Master,0x0)");
  add("scsi", {N(3, 2, Body().u16(1).u16(2))}, "Scsi(0x1,0x2)");
  add("fibre", {N(3, 3, Body().u32(0).u64(0x1122334455667788).u64(0))}, "Fibre(0x1122334455667788,0x0)");
  add("1394", {N(3, 4, Body().u32(0).u64(0xABCDEF))}, "I1394(0000000000ABCDEF)");
  add("usb", {kPciRoot0, N(1, 1, Body().u8(0).u8(0x14)), N(3, 5, Body().u8(3).u8(0))},
      "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)");
  add("i2o", {N(3, 6, Body().u32(7))}, "I2O(0x7)");
  add("infiniband", {N(3, 9, Body().u32(1).guid(0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00})
                                   .u64(2).u64(3).u64(4))},
      "Infiniband(0x1,11223344-5566-7788-99AA-BBCCDDEEFF00,0x2,0x3,0x4)");
  // Subtype 10 is the vendor node, and its GUID alone decides between a named form such as this
  // one and the general VenMsg form.
  add("vt100", {N(3, 10, Body().guid(0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}))},
      "VenVt100()");
  add("pcansi", {N(3, 10, Body().guid(0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}))},
      "VenPcAnsi()");
  add("vt100plus", {N(3, 10, Body().guid(0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}))},
      "VenVt100Plus()");
  add("vtutf8", {N(3, 10, Body().guid(0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}))},
      "VenUtf8()");
  add("uart-flow", {N(3, 10, Body().guid(0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}).u32(1))},
      "UartFlowCtrl(Hardware)");
  // The address is a little-endian number here, whereas the sasex entry stores its address as
  // bytes in reading order. The topology word 1 gives SAS, Internal, Direct and a final 0x0.
  add("sas-vendor", {N(3, 10, Body().guid(0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D})
                                   .u32(0).u64(0x5000C500A1B2C3D4).u64(0).u16(0x0001).u16(0))},
      "SAS(0x5000C500A1B2C3D4,0x0,0x0,SAS,Internal,Direct,0x0)");
  add("debugport", {N(3, 10, Body().guid(0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}))},
      "DebugPort()");
  add("vendor-msg", {N(3, 10, Body().guid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}).bytes({0xFF}))},
      "VenMsg(12345678-9ABC-DEF0-0102-030405060708,FF)");
  // The address field is always 32 bytes wide, so 6 address bytes are followed by 26 zeros.
  // Interface type 1 limits the text to the first six.
  add("mac", {N(3, 11, Body().bytes({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}).bytes(B(26, 0)).u8(1))},
      "MAC(525400123456,0x1)");
  // The local address precedes the remote one in the node, but the text starts with the remote
  // one. The two ports, 0 and 69, do not appear in the text at all.
  add("ipv4-dhcp", {N(3, 12, Body().bytes({0, 0, 0, 0}).bytes({192, 168, 1, 1}).u16(0).u16(69).u16(17).u8(0)
                                 .bytes({0, 0, 0, 0}).bytes({255, 255, 255, 0}))},
      "IPv4(192.168.1.1,UDP,DHCP,0.0.0.0,0.0.0.0,255.255.255.0)");
  add("ipv4-static", {N(3, 12, Body().bytes({10, 0, 0, 2}).bytes({10, 0, 0, 1}).u16(0).u16(80).u16(6).u8(1)
                                   .bytes({10, 0, 0, 254}).bytes({255, 0, 0, 0}))},
      "IPv4(10.0.0.1,TCP,Static,10.0.0.2,10.0.0.254,255.0.0.0)");
  // The origin byte 0 reads as Static here, whereas a zero in the same place of an IPv4 node reads
  // as DHCP. The prefix length 64 is written as 0x40.
  add("ipv6", {N(3, 13, Body().bytes(B(16, 0)).bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                            .u16(0).u16(0).u16(6).u8(0).u8(64).bytes(B(16, 0)))},
      "IPv6(2001:0DB8:0000:0000:0000:0000:0000:0001,TCP,Static,0000:0000:0000:0000:0000:0000:0000:0000,0x40,"
      "0000:0000:0000:0000:0000:0000:0000:0000)");
  add("uart", {N(3, 14, Body().u32(0).u64(115200).u8(8).u8(1).u8(1))}, "Uart(115200,8,N,1)");
  // Zero stands for the default in the baud rate, data bits, parity and stop bits alike.
  add("uart-default", {N(3, 14, Body().u32(0).u64(0).u8(0).u8(0).u8(0))}, "Uart(DEFAULT,DEFAULT,D,D)");
  add("usbclass-hid", {N(3, 15, Body().u16(0x046D).u16(0xC31C).u8(3).u8(1).u8(1))}, "UsbHID(0x46D,0xC31C,0x1,0x1)");
  add("usbclass-other", {N(3, 15, Body().u16(0xFFFF).u16(0xFFFF).u8(0xFF).u8(0xFF).u8(0xFF))},
      "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)");
  // Class 0xFE is told apart by its subclass: 1 selects this name, and only the protocol, 2,
  // remains to be written.
  add("usbclass-dfu", {N(3, 15, Body().u16(1).u16(2).u8(0xFE).u8(1).u8(2))}, "UsbDeviceFirmwareUpdate(0x1,0x2,0x2)");
  add("usbwwid", {N(3, 16, Body().u16(0).u16(0x0781).u16(0x5567).wstr(u"4C53"))}, "UsbWwid(0x781,0x5567,0x0,\"4C53\")");
  add("unit", {N(3, 17, Body().u8(2))}, "Unit(0x2)");
  add("sata", {kPciRoot0, kPci1F2, N(3, 18, Body().u16(0).u16(0xFFFF).u16(0))},
      "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)");
  // The option word 0x0800 gives the three None fields, and protocol 0 gives TCP. The LUN bytes
  // are written in stored order, not as a little-endian number.
  add("iscsi", {N(3, 19, Body().u16(0).u16(0x0800).bytes({0, 0, 0, 0, 0, 0, 0, 1}).u16(1).str("iqn.2004-01.org:t", false))},
      "iSCSI(iqn.2004-01.org:t,0x1,0x0000000000000001,None,None,None,TCP)");
  add("vlan", {N(3, 20, Body().u16(100))}, "Vlan(100)");
  add("fibreex", {N(3, 21, Body().u32(0).bytes({1, 2, 3, 4, 5, 6, 7, 8}).bytes(B(8, 0)))},
      "FibreEx(0x0102030405060708,0x0000000000000000)");
  // Topology 2 makes the upper byte of the word count: it holds 0 and is written one higher, as
  // 0x1.
  add("sasex", {N(3, 22, Body().bytes({0x50, 0, 0, 0, 0, 0, 0, 1}).bytes(B(8, 0)).u16(0x0002).u16(0))},
      "SasEx(0x5000000000000001,0x0000000000000000,0x0,SAS,Internal,Direct,0x1)");
  add("uri", {N(3, 24, Body().str("http://boot.example/ipxe.efi", false))}, "Uri(http://boot.example/ipxe.efi)");
  add("ufs", {N(3, 25, Body().u8(0).u8(1))}, "UFS(0x0,0x1)");
  add("sd", {N(3, 26, Body().u8(0))}, "SD(0x0)");
  // The address is stored lowest byte first, so the text reverses it.
  add("bluetooth", {N(3, 27, Body().bytes({0x66, 0x55, 0x44, 0x33, 0x22, 0x11}))}, "Bluetooth(112233445566)");
  // The name field has a fixed 32 bytes: 7 characters and 25 zeros, at which the text stops.
  add("wifi", {N(3, 28, Body().str("HomeNet", false).bytes(B(25, 0)))}, "Wi-Fi(HomeNet)");
  add("emmc", {N(3, 29, Body().u8(1))}, "eMMC(0x1)");
  add("bluetoothle", {N(3, 30, Body().bytes({0x66, 0x55, 0x44, 0x33, 0x22, 0x11}).u8(1))},
      "BluetoothLE(112233445566,0x01)");
  // Each address takes 16 bytes even for IPv4, which the leading 0 selects, so 12 zeros pad each
  // one. The count comes from the length: (33 - 1) / 16 = 2.
  add("dns", {N(3, 31, Body().u8(0).bytes({8, 8, 8, 8}).bytes(B(12, 0)).bytes({1, 1, 1, 1}).bytes(B(12, 0)))},
      "Dns(8.8.8.8,1.1.1.1)");
  // Media
  add("hd-gpt", {kPciRoot0, kPci1F2, N(3, 18, Body().u16(0).u16(0xFFFF).u16(0)),
                 N(4, 1, Body().u32(1).u64(0x800).u64(0x100000)
                             .guid(0x8D4D5E1A, 0x2F57, 0x4C2B, {0x9A, 0x61, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65})
                             .u8(2).u8(2)),
                 N(4, 4, Body().wstr(u"\\EFI\\BOOT\\BOOTX64.EFI"))},
      "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,8D4D5E1A-2F57-4C2B-9A61-102132435465,0x800,0x100000)/"
      "\\EFI\\BOOT\\BOOTX64.EFI");
  // The signature field is 16 bytes wide whatever its kind, so the 4-byte MBR signature needs 12
  // zeros behind it. The last two bytes select the partition format and the signature type.
  add("hd-mbr", {N(4, 1, Body().u32(2).u64(0x3F).u64(0x2000).u32(0xA1B2C3D4).bytes(B(12, 0)).u8(1).u8(1))},
      "HD(2,MBR,0xA1B2C3D4,0x3F,0x2000)");
  add("cdrom", {N(4, 2, Body().u32(0).u64(0x10).u64(0x1000))}, "CDROM(0x0,0x10,0x1000)");
  add("vendor-media", {N(4, 3, Body().guid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}))},
      "VenMedia(12345678-9ABC-DEF0-0102-030405060708)");
  add("file", {N(4, 4, Body().wstr(u"\\EFI\\ubuntu\\grubx64.efi"))}, "\\EFI\\ubuntu\\grubx64.efi");
  add("media-protocol", {N(4, 5, Body().guid(0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}))},
      "Media(964E5B22-6459-11D2-8E39-00A0C969723B)");
  add("fv-fvfile", {N(4, 7, Body().guid(0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1})),
                    N(4, 6, Body().guid(0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}))},
      "Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(462CAA21-7614-4503-836E-8AB6F4662331)");
  add("offset", {kPciRoot0, N(1, 1, Body().u8(0).u8(2)), N(4, 8, Body().u32(0).u64(0).u64(0xFFFF))},
      "PciRoot(0x0)/Pci(0x2,0x0)/Offset(0x0,0xFFFF)");
  add("ramdisk-virtual", {N(4, 9, Body().u64(0x10000000).u64(0x10FFFFFF)
                                      .guid(0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}).u16(0))},
      "VirtualDisk(0x10000000,0x10FFFFFF,0)");
  // A disk type GUID without a name of its own gives the RamDisk form, where the GUID is written
  // out after the instance number.
  add("ramdisk-other", {N(4, 9, Body().u64(1).u64(2).guid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}).u16(3))},
      "RamDisk(0x1,0x2,3,12345678-9ABC-DEF0-0102-030405060708)");
  // BIOS boot specification
  add("bbs", {N(5, 1, Body().u16(2).u16(0).str("SATA0: Disk"))}, "BBS(HD,SATA0: Disk,0x0)");
  // Device type 0x80 has no name and is written as a number. The status flag is stored before the
  // description but written after it.
  add("bbs-other", {N(5, 1, Body().u16(0x80).u16(1).str("BEV"))}, "BBS(0x80,BEV,0x1)");
  // Instances and unknown nodes
  {
    B a = MakePath({kPciRoot0, N(1, 1, Body().u8(0).u8(1))});
    // The end node fills the last four bytes, so size - 3 is its subtype. Changing 0xFF to 0x01
    // ends only this instance, and the path appended below supplies the end of the whole path.
    a[a.size() - 3] = 0x01;  // end of instance
    B b = MakePath({kPciRoot0, N(1, 1, Body().u8(0).u8(2))});
    a.insert(a.end(), b.begin(), b.end());
    c.push_back({"instances", a, "PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x0)/Pci(0x2,0x0)"});
  }
  add("generic-hw", {N(1, 0x7F, Body().bytes({0xDE, 0xAD}))}, "HardwarePath(127,DEAD)");
  // An unknown messaging subtype gets the generic form: the subtype in decimal, 0x20 as 32, then
  // the body as plain hex without GUID formatting.
  add("generic-msg", {N(3, 0x20, Body().guid(0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}))},
      "Msg(32,78563412BC9AF0DE0102030405060708)");
  add("generic-type", {N(0x10, 1, Body())}, "Path(16,1)");
  // A PCI node needs two body bytes. With only one it must fall back to the generic form rather
  // than read into the next node.
  add("short-pci", {N(1, 1, Body().u8(1))}, "HardwarePath(1,01)");
  c.push_back({"empty", MakePath({}), ""});
  return c;
}

}  // namespace

// The vector is built once and lives until the program exits, so the reference and its entries
// stay valid. The first call must not come from another file's static initialiser, because
// kPciRoot0 and kPci1F2 might not be constructed by then.
const std::vector<CorpusEntry>& DevicePathCorpus() {
  static const std::vector<CorpusEntry> corpus = Build();
  return corpus;
}

}  // namespace imgsec_test
