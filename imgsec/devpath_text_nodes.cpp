// The text form of each device path node: one rule per (type, subtype) with a form of its own,
// the generic form for every other node. A node shorter than its rule needs is written in the
// generic form, so no field is ever read from beyond the node.
#include "common/byte_reader.h"
#include "imgsec/devpath_text.h"

namespace {

using Text = PoolText;

// Fetches a field by byte offset into a local, so callers can name unaligned fields, such as the
// 64-bit BMC address at offset 5. The local starts zeroed, and that is what the caller gets if
// Read stores nothing.
template <class T> T Get(const ByteReader& n, UINTN offset) {
  T v{};
  n.Read(offset, v);
  return v;
}
// The readers up to 32 bits all return UINT32, so that %x and %d get one argument type whatever
// the width of the field. 64-bit fields go through U64 with %lx or %ld.
UINT32 U8(const ByteReader& n, UINTN o) { return Get<UINT8>(n, o); }
UINT32 U16(const ByteReader& n, UINTN o) { return Get<UINT16>(n, o); }
UINT32 U32(const ByteReader& n, UINTN o) { return Get<UINT32>(n, o); }
UINT64 U64(const ByteReader& n, UINTN o) { return Get<UINT64>(n, o); }

// Characters gathered on the stack and appended in chunks: the text grows by few, larger
// appends instead of one per character.
class Chunk {
 public:
  explicit Chunk(Text& t) : t_(t) {}
  // Flushing here covers the early returns of the helpers below. It also means that a Chunk must
  // be gone before anything else is appended to the same text, or the characters would come out in
  // the wrong order. Each helper therefore keeps its Chunk local.
  ~Chunk() { Flush(); }
  void Put(CHAR16 c) {
    // The flush comes before the store, so n_ never runs past buf_. A hexadecimal dump of 100
    // bytes, 200 characters, becomes one append of 128 and a last one of 72.
    if (n_ == kSize) Flush();
    buf_[n_++] = c;
  }
  void Flush() {
    if (n_ != 0) t_.Append(buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr UINTN kSize = 128;
  Text& t_;
  CHAR16 buf_[kSize];
  UINTN n_ = 0;
};

// ASCII bytes of the node, up to the first zero or `length` bytes.
void AppendAscii(Text& t, const ByteReader& n, UINTN offset, UINTN length) {
  // The caller keeps offset + length within the node. A string that fills the whole field needs no
  // terminating zero.
  Chunk out(t);
  for (UINTN i = 0; i < length; ++i) {
    const UINT8 c = Get<UINT8>(n, offset + i);
    if (c == 0) return;
    out.Put(c);
  }
}
// The rest of the node from offset as ASCII; returns the offset after the string's zero.
UINTN AppendAsciiZ(Text& t, const ByteReader& n, UINTN offset, bool emit = true) {
  // With emit false nothing is written and only the end of the string is found, which lets AcpiEx
  // locate its strings before it chooses a form.
  Chunk out(t);
  UINTN i = offset;
  for (; i < n.Size(); ++i) {
    const UINT8 c = Get<UINT8>(n, i);
    if (c == 0) return i + 1;
    if (emit) out.Put(c);
  }
  // No zero was found, so this is the end of the node. AsciiEmptyAt reports that offset as empty,
  // so a string that is absent and one that is empty look the same to AcpiEx.
  return i;
}
bool AsciiEmptyAt(const ByteReader& n, UINTN offset) { return offset >= n.Size() || Get<UINT8>(n, offset) == 0; }

// UCS-2 characters of the node from offset, up to the first zero or the end of the node.
void AppendUcs2(Text& t, const ByteReader& n, UINTN offset) {
  Chunk out(t);
  // The bound asks for a whole character, so an odd byte at the end of the node is dropped.
  for (UINTN o = offset; o + 2 <= n.Size(); o += 2) {
    const CHAR16 c = static_cast<CHAR16>(Get<UINT16>(n, o));
    if (c == 0) return;
    out.Put(c);
  }
}

void AppendHexBytes(Text& t, const ByteReader& n, UINTN offset, UINTN count) {
  static constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";
  Chunk out(t);
  // Bytes are written in stored order, high digit first: 0x1F, 0xA0 gives 1FA0. The caller keeps
  // offset + count within the node.
  for (UINTN i = 0; i < count; ++i) {
    const UINT8 b = Get<UINT8>(n, offset + i);
    out.Put(kDigits[b >> 4]);
    out.Put(kDigits[b & 0xF]);
  }
}

void AppendIPv4(Text& t, const ByteReader& n, UINTN o) {
  t.Format(u"%d.%d.%d.%d", U8(n, o), U8(n, o + 1), U8(n, o + 2), U8(n, o + 3));
}
void AppendIPv6(Text& t, const ByteReader& n, UINTN o) {
  // Writes eight groups of four digits. Runs of zeros are not shortened to a double colon, so
  // every address takes 39 characters.
  for (UINTN i = 0; i < 16; i += 2) {
    if (i != 0) t.Append(u":");
    t.Format(u"%02x%02x", U8(n, o + i), U8(n, o + i + 1));
  }
}
void AppendProtocol(Text& t, UINT32 protocol) {
  if (protocol == 6) t.Append(u"TCP");
  else if (protocol == 17) t.Append(u"UDP");
  else t.Format(u"0x%x", protocol);
}
// Three letters and four hexadecimal digits of a compressed EISA identifier.
void AppendEisa(Text& t, UINT32 id) {
  // Each letter is five bits with 1 standing for A, and the upper 16 bits are the product number.
  // For 0x0A0341D0 the letter values are 16, 14 and 16, which gives PNP0A03.
  t.Format(u"%c%c%c%04X", UINTN(((id >> 10) & 0x1F) + 'A' - 1), UINTN(((id >> 5) & 0x1F) + 'A' - 1),
           UINTN((id & 0x1F) + 'A' - 1), id >> 16);
}
// SAS and SATA device topology, as the SAS extended node and the SAS vendor node write it.
void AppendSasTopology(Text& t, UINT32 topology) {
  // The low four bits choose the form, and only kind 2 adds the second byte plus one. For 0x0172
  // the kind is 2 and bits 4 to 6 are set, so the text is SATA,External,Expanded,0x2.
  const UINT32 kind = topology & 0x0F;
  if (kind == 0) {
    t.Append(u"NoTopology,0,0,0");
  } else if (kind == 1 || kind == 2) {
    t.Append((topology & 0x10) != 0 ? u"SATA" : u"SAS");
    t.Append((topology & 0x20) != 0 ? u",External" : u",Internal");
    t.Append((topology & 0x40) != 0 ? u",Expanded" : u",Direct");
    if (kind == 2) t.Format(u",0x%x", ((topology >> 8) & 0xFF) + 1);
  } else {
    // Kinds 3 to 15 print the whole topology value, not just the four bits tested above.
    t.Format(u"0x%x,0,0,0", topology);
  }
}

// ---- Hardware ----------------------------------------------------------------------------
void Pci(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Pci(0x%x,0x%x)", U8(n, 5), U8(n, 4)); }
void PcCard(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"PcCard(0x%x)", U8(n, 4)); }
void MemMap(Text& t, const ByteReader& n, BOOLEAN) {
  t.Format(u"MemoryMapped(0x%x,0x%lx,0x%lx)", U32(n, 4), U64(n, 8), U64(n, 16));
}
void Controller(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Ctrl(0x%x)", U32(n, 4)); }
void Bmc(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"BMC(0x%x,0x%lx)", U8(n, 4), U64(n, 5)); }

// Hardware, messaging and media vendor nodes.
void Vendor(Text& t, const ByteReader& n, BOOLEAN allowShortcuts) {
  // The type is read from the node because the rule table sends three node types to this one
  // function. It decides whether short forms may apply and which of Hw, Msg or Media goes into the
  // name.
  const UINT8 type = Get<UINT8>(n, 0);
  const EFI_GUID guid = Get<EFI_GUID>(n, 4);
  if (type == MESSAGING_DEVICE_PATH && allowShortcuts) {
    if (guid == EFI_PC_ANSI_GUID) return t.Append(u"VenPcAnsi()");
    if (guid == EFI_VT_100_GUID) return t.Append(u"VenVt100()");
    if (guid == EFI_VT_100_PLUS_GUID) return t.Append(u"VenVt100Plus()");
    if (guid == EFI_VT_UTF8_GUID) return t.Append(u"VenUtf8()");
    // The length test guards the map at offset 20, which a node accepted as a plain vendor node
    // need not have. A shorter node falls through to the VenMsg form, as does a SAS node below 44
    // bytes.
    if (guid == EFI_UART_DEVICE_PATH_GUID && n.Size() >= sizeof(UART_FLOW_CONTROL_DEVICE_PATH)) {
      switch (U32(n, 20) & 3) {
        case 0: return t.Append(u"UartFlowCtrl(None)");
        case 1: return t.Append(u"UartFlowCtrl(Hardware)");
        case 2: return t.Append(u"UartFlowCtrl(XonXoff)");
        default: return;
      }
    }
    if (guid == EFI_SAS_DEVICE_PATH_GUID && n.Size() >= 44) {
      // The text does not follow the layout: the target port at 42 comes before the topology at
      // 40, and the reserved field at 20 is written last.
      t.Format(u"SAS(0x%lx,0x%lx,0x%x,", U64(n, 24), U64(n, 32), U16(n, 42));
      AppendSasTopology(t, U16(n, 40));
      t.Format(u",0x%x)", U32(n, 20));
      return;
    }
    if (guid == DEVICE_PATH_MESSAGING_DEBUGPORT) return t.Append(u"DebugPort()");
  }
  const CHAR16* kind = type == HARDWARE_DEVICE_PATH ? u"Hw" : type == MESSAGING_DEVICE_PATH ? u"Msg"
                       : type == MEDIA_DEVICE_PATH   ? u"Media" : u"?";
  t.Format(u"Ven%s(%g", kind, &guid);
  // Whatever follows the header and GUID is vendor data. A node that ends with its GUID gets
  // neither the comma nor the dump.
  if (n.Size() > sizeof(VENDOR_DEVICE_PATH)) {
    t.Append(u",");
    AppendHexBytes(t, n, sizeof(VENDOR_DEVICE_PATH), n.Size() - sizeof(VENDOR_DEVICE_PATH));
  }
  t.Append(u")");
}

// ---- ACPI --------------------------------------------------------------------------------
void Acpi(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT32 hid = U32(n, 4), uid = U32(n, 8);
  // An identifier whose low half is not the PNP vendor code is printed whole. Otherwise the upper
  // half picks the name: hid 0x0A0341D0 with uid 0 gives 0x0A03 and so PciRoot(0x0). PNP numbers
  // without a name of their own keep the number in the text.
  if ((hid & PNP_EISA_ID_MASK) != PNP_EISA_ID_CONST) return t.Format(u"Acpi(0x%08x,0x%x)", hid, uid);
  switch (EISA_ID_TO_NUM(hid)) {
    case 0x0A03: return t.Format(u"PciRoot(0x%x)", uid);
    case 0x0A08: return t.Format(u"PcieRoot(0x%x)", uid);
    case 0x0604: return t.Format(u"Floppy(0x%x)", uid);
    case 0x0301: return t.Format(u"Keyboard(0x%x)", uid);
    case 0x0501: return t.Format(u"Serial(0x%x)", uid);
    case 0x0401: return t.Format(u"ParallelPort(0x%x)", uid);
    default: return t.Format(u"Acpi(PNP%04x,0x%x)", EISA_ID_TO_NUM(hid), uid);
  }
}

// The node's strings follow its fixed part in the order HIDSTR, UIDSTR, CIDSTR.
void AcpiEx(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT32 hid = U32(n, 4), uid = U32(n, 8), cid = U32(n, 12);
  const UINTN hidStr = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  // Each call returns the offset just after one string, where the next one starts. The fixed part
  // is 16 bytes, so an empty HIDSTR at 16 and a UIDSTR of one character at 17 put CIDSTR at 19.
  const UINTN uidStr = AppendAsciiZ(t, n, hidStr, false);
  const UINTN cidStr = AppendAsciiZ(t, n, uidStr, false);
  // The short form has a place for the UID string but none for the other two or for the numeric
  // uid, so it is chosen only when UIDSTR is the one string with text.
  if (AsciiEmptyAt(n, hidStr) && AsciiEmptyAt(n, cidStr) && !AsciiEmptyAt(n, uidStr)) {
    t.Append(u"AcpiExp(");
    AppendEisa(t, hid);
    t.Append(u",");
    // AppendEisa would turn a zero identifier into @@@0000, since a letter value of 0 maps to the
    // character before A.
    if (cid == 0) t.Append(u"0");
    else AppendEisa(t, cid);
    t.Append(u",");
    AppendAsciiZ(t, n, uidStr);
    t.Append(u")");
    return;
  }
  t.Append(u"AcpiEx(");
  AppendEisa(t, hid);
  t.Append(u",");
  AppendEisa(t, cid);
  t.Format(u",0x%x,", uid);
  // The text wants CIDSTR before UIDSTR, against their order in the node, so the strings are
  // written from the offsets found above and not in one forward pass.
  AppendAsciiZ(t, n, hidStr);
  t.Append(u",");
  AppendAsciiZ(t, n, cidStr);
  t.Append(u",");
  AppendAsciiZ(t, n, uidStr);
  t.Append(u")");
}

void AcpiAdr(Text& t, const ByteReader& n, BOOLEAN) {
  t.Format(u"AcpiAdr(0x%x", U32(n, 4));
  // The minimum length covers the first address at 4, and each further four bytes hold one more. A
  // 16-byte node gives three values, and a remainder of fewer than four bytes is left out.
  for (UINTN o = 8; o + 4 <= n.Size(); o += 4) t.Format(u",0x%x", U32(n, o));
  t.Append(u")");
}

// ---- Messaging ---------------------------------------------------------------------------
void Atapi(Text& t, const ByteReader& n, BOOLEAN) {
  t.Format(u"Ata(%s,%s,0x%x)", U8(n, 4) != 0 ? u"Secondary" : u"Primary", U8(n, 5) != 0 ? u"Slave" : u"Master",
           U16(n, 6));
}
void Scsi(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Scsi(0x%x,0x%x)", U16(n, 4), U16(n, 6)); }
void Fibre(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Fibre(0x%lx,0x%lx)", U64(n, 8), U64(n, 16)); }
void FibreEx(Text& t, const ByteReader& n, BOOLEAN) {
  t.Append(u"FibreEx(0x");
  // Name and LUN are byte arrays in this node and are dumped in stored order, unlike in Fibre,
  // which prints them as 64-bit numbers.
  AppendHexBytes(t, n, 8, 8);
  t.Append(u",0x");
  AppendHexBytes(t, n, 16, 8);
  t.Append(u")");
}
void F1394(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"I1394(%016lx)", U64(n, 8)); }
void Usb(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"USB(0x%x,0x%x)", U8(n, 4), U8(n, 5)); }
void I2o(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"I2O(0x%x)", U32(n, 4)); }
void InfiniBand(Text& t, const ByteReader& n, BOOLEAN) {
  // The 16-byte port GID is read as a GUID so that %g can print it.
  const EFI_GUID gid = Get<EFI_GUID>(n, 8);
  t.Format(u"Infiniband(0x%x,%g,0x%lx,0x%lx,0x%lx)", U32(n, 4), &gid, U64(n, 24), U64(n, 32), U64(n, 40));
}
void Mac(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT32 ifType = U8(n, 36);
  t.Append(u"MAC(");
  // Interface types 0 and 1 use six address bytes. For other types the whole 32-byte field is
  // printed, padding included.
  AppendHexBytes(t, n, 4, ifType == 0 || ifType == 1 ? 6 : 32);
  t.Format(u",0x%x)", ifType);
}
void IPv4(Text& t, const ByteReader& n, BOOLEAN) {
  t.Append(u"IPv4(");
  // The remote address at 8 is written first. The local address at 4 follows after the protocol
  // and the address origin.
  AppendIPv4(t, n, 8);
  t.Append(u",");
  AppendProtocol(t, U16(n, 16));
  t.Format(u",%s,", U8(n, 18) != 0 ? u"Static" : u"DHCP");
  AppendIPv4(t, n, 4);
  // Gateway at 19 and subnet mask at 23 exist in the full 27-byte node. The rule table also admits
  // nodes from 19 bytes up, which may end before the gateway, so these reads must stay behind the
  // size test.
  if (n.Size() == sizeof(IPv4_DEVICE_PATH)) {
    t.Append(u",");
    AppendIPv4(t, n, 19);
    t.Append(u",");
    AppendIPv4(t, n, 23);
  }
  t.Append(u")");
}
void IPv6(Text& t, const ByteReader& n, BOOLEAN) {
  t.Append(u"IPv6(");
  AppendIPv6(t, n, 20);
  t.Append(u",");
  AppendProtocol(t, U16(n, 40));
  const UINT32 origin = U8(n, 42);
  // Any origin other than 0 and 1 is written as stateful.
  t.Append(origin == 0 ? u",Static," : origin == 1 ? u",StatelessAutoConfigure," : u",StatefulAutoConfigure,");
  AppendIPv6(t, n, 4);
  // As for IPv4, the tail belongs to the full node of 60 bytes. The rule table admits nodes from
  // 44 bytes, which need not hold the gateway at 44.
  if (n.Size() == sizeof(IPv6_DEVICE_PATH)) {
    t.Format(u",0x%x,", U8(n, 43));
    AppendIPv6(t, n, 44);
  }
  t.Append(u")");
}
void Uart(Text& t, const ByteReader& n, BOOLEAN) {
  // Zero stands for the default in both baud rate and data bits. A node with 115200, 8, parity 1
  // and stop bits 1 gives Uart(115200,8,N,1).
  const UINT64 baud = U64(n, 8);
  if (baud == 0) t.Append(u"Uart(DEFAULT,");
  else t.Format(u"Uart(%ld,", baud);
  const UINT32 dataBits = U8(n, 16);
  if (dataBits == 0) t.Append(u"DEFAULT,");
  else t.Format(u"%d,", dataBits);
  static constexpr CHAR16 kParity[] = u"DNEOMS";
  const UINT32 parity = U8(n, 17);
  // The value indexes the letters, and the test keeps anything from 6 up from reading past them.
  // The pair has no terminator, so it must go through the Append that takes a length.
  const CHAR16 p[2] = {parity < 6 ? kParity[parity] : u'x', u','};
  t.Append(p, 2);
  // These are codes, not counts: 2 means one and a half stop bits and 3 means two.
  switch (U8(n, 18)) {
    case 0: t.Append(u"D)"); break;
    case 1: t.Append(u"1)"); break;
    case 2: t.Append(u"1.5)"); break;
    case 3: t.Append(u"2)"); break;
    default: t.Append(u"x)"); break;
  }
}
void UsbClass(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT32 vid = U16(n, 4), pid = U16(n, 6), cls = U8(n, 8), sub = U8(n, 9), proto = U8(n, 10);
  const CHAR16* name = nullptr;
  switch (cls) {
    case 0x01: name = u"UsbAudio"; break;
    case 0x02: name = u"UsbCDCControl"; break;
    case 0x03: name = u"UsbHID"; break;
    case 0x06: name = u"UsbImage"; break;
    case 0x07: name = u"UsbPrinter"; break;
    case 0x08: name = u"UsbMassStorage"; break;
    case 0x09: name = u"UsbHub"; break;
    case 0x0A: name = u"UsbCDCData"; break;
    case 0x0B: name = u"UsbSmartCard"; break;
    case 0x0E: name = u"UsbVideo"; break;
    case 0xDC: name = u"UsbDiagnostic"; break;
    case 0xE0: name = u"UsbWireless"; break;
    default: break;
  }
  // The name already tells the class, so the class number is left out. Class 8 with subclass 6 and
  // protocol 0x50 ends in 0x6,0x50 after the vendor and product.
  if (name != nullptr) return t.Format(u"%s(0x%x,0x%x,0x%x,0x%x)", name, vid, pid, sub, proto);
  // Under class 0xFE the subclass picks the name, so neither number is printed. Other subclasses
  // fall through to UsbClass, which keeps all five fields.
  if (cls == 0xFE && sub >= 1 && sub <= 3) {
    name = sub == 1 ? u"UsbDeviceFirmwareUpdate" : sub == 2 ? u"UsbIrdaBridge" : u"UsbTestAndMeasurement";
    return t.Format(u"%s(0x%x,0x%x,0x%x)", name, vid, pid, proto);
  }
  t.Format(u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", vid, pid, cls, sub, proto);
}
void UsbWwid(Text& t, const ByteReader& n, BOOLEAN) {
  // The interface number comes first in the node, at 4, but third in the text. The serial number
  // has no length field and runs to a zero or to the end of the node.
  t.Format(u"UsbWwid(0x%x,0x%x,0x%x,\"", U16(n, 6), U16(n, 8), U16(n, 4));
  AppendUcs2(t, n, sizeof(USB_WWID_DEVICE_PATH));
  t.Append(u"\")");
}
void Unit(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Unit(0x%x)", U8(n, 4)); }
void Sata(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Sata(0x%x,0x%x,0x%x)", U16(n, 4), U16(n, 6), U16(n, 8)); }
void Iscsi(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT32 login = U16(n, 6);
  t.Append(u"iSCSI(");
  // The subtraction cannot wrap, because the rule's minimum length is this same size. The target
  // name follows the fixed part and may fill the rest of the node without a zero.
  AppendAscii(t, n, sizeof(ISCSI_DEVICE_PATH), n.Size() - sizeof(ISCSI_DEVICE_PATH));
  t.Format(u",0x%x,0x", U16(n, 16));
  AppendHexBytes(t, n, 8, 8);
  // Bit 0x0800 is tested before 0x1000, so None wins over either CHAP form. Login options 0x1002
  // give CRC32C,None,CHAP_UNI, and 0 gives None,None,CHAP_BI.
  t.Format(u",%s,%s,%s,%s)", (login & 0x0002) != 0 ? u"CRC32C" : u"None", (login & 0x0008) != 0 ? u"CRC32C" : u"None",
           (login & 0x0800) != 0 ? u"None" : (login & 0x1000) != 0 ? u"CHAP_UNI" : u"CHAP_BI",
           U16(n, 4) == 0 ? u"TCP" : u"reserved");
}
void Vlan(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Vlan(%d)", U16(n, 4)); }
void SasEx(Text& t, const ByteReader& n, BOOLEAN) {
  t.Append(u"SasEx(0x");
  AppendHexBytes(t, n, 4, 8);
  t.Append(u",0x");
  AppendHexBytes(t, n, 12, 8);
  // Port and topology are swapped against the layout here too, as in the SAS vendor form.
  t.Format(u",0x%x,", U16(n, 22));
  AppendSasTopology(t, U16(n, 20));
  t.Append(u")");
}
void Nvme(Text& t, const ByteReader& n, BOOLEAN) {
  // The identifier is printed from its last byte to its first: bytes 01 to 08 stored at 8 to 15
  // read 08-07-06-05-04-03-02-01.
  t.Format(u"NVMe(0x%x,%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x)", U32(n, 4), U8(n, 15), U8(n, 14), U8(n, 13),
           U8(n, 12), U8(n, 11), U8(n, 10), U8(n, 9), U8(n, 8));
}
void Uri(Text& t, const ByteReader& n, BOOLEAN) {
  t.Append(u"Uri(");
  AppendAscii(t, n, 4, n.Size() - 4);
  t.Append(u")");
}
void Ufs(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"UFS(0x%x,0x%x)", U8(n, 4), U8(n, 5)); }
void Sd(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"SD(0x%x)", U8(n, 4)); }
void Emmc(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"eMMC(0x%x)", U8(n, 4)); }
void Bluetooth(Text& t, const ByteReader& n, BOOLEAN) {
  // The address is stored lowest byte first, so it is printed backwards from 9 to 4. BluetoothLe
  // does the same and adds the address type at 10.
  t.Format(u"Bluetooth(%02x%02x%02x%02x%02x%02x)", U8(n, 9), U8(n, 8), U8(n, 7), U8(n, 6), U8(n, 5), U8(n, 4));
}
void BluetoothLe(Text& t, const ByteReader& n, BOOLEAN) {
  t.Format(u"BluetoothLE(%02x%02x%02x%02x%02x%02x,0x%02x)", U8(n, 9), U8(n, 8), U8(n, 7), U8(n, 6), U8(n, 5),
           U8(n, 4), U8(n, 10));
}
void Wifi(Text& t, const ByteReader& n, BOOLEAN) {
  t.Append(u"Wi-Fi(");
  // The SSID field is a fixed 32 bytes and holds a zero only when the name is shorter.
  AppendAscii(t, n, 4, 32);
  t.Append(u")");
}
void Dns(Text& t, const ByteReader& n, BOOLEAN) {
  const bool v6 = U8(n, 4) != 0;
  t.Append(u"Dns(");
  // Every address takes a 16-byte slot, and an IPv4 address uses just the first four bytes of its
  // slot. A last slot that is cut short is skipped, and a node without addresses gives Dns().
  for (UINTN o = sizeof(DNS_DEVICE_PATH); o + 16 <= n.Size(); o += 16) {
    if (o != sizeof(DNS_DEVICE_PATH)) t.Append(u",");
    if (v6) AppendIPv6(t, n, o);
    else AppendIPv4(t, n, o);
  }
  t.Append(u")");
}

// ---- Media -------------------------------------------------------------------------------
void HardDrive(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT32 partition = U32(n, 4);
  // The type at 41 tells how to read the 16-byte signature field at 24: as a 32-bit number for
  // MBR, as a whole GUID for GPT. For any other type its number is printed with 0 in place of the
  // signature.
  const UINT32 signatureType = U8(n, 41);
  if (signatureType == SIGNATURE_TYPE_MBR) {
    t.Format(u"HD(%d,%s,0x%08x,", partition, u"MBR", U32(n, 24));
  } else if (signatureType == SIGNATURE_TYPE_GUID) {
    const EFI_GUID signature = Get<EFI_GUID>(n, 24);
    t.Format(u"HD(%d,%s,%g,", partition, u"GPT", &signature);
  } else {
    t.Format(u"HD(%d,%d,0,", partition, signatureType);
  }
  t.Format(u"0x%lx,0x%lx)", U64(n, 8), U64(n, 16));
}
void CdRom(Text& t, const ByteReader& n, BOOLEAN) {
  t.Format(u"CDROM(0x%x,0x%lx,0x%lx)", U32(n, 4), U64(n, 8), U64(n, 16));
}
// The name is written bare, without a form name or parentheses, up to its zero or the end of the
// node.
void FilePath(Text& t, const ByteReader& n, BOOLEAN) { AppendUcs2(t, n, SIZE_OF_FILEPATH_DEVICE_PATH); }
void MediaProtocol(Text& t, const ByteReader& n, BOOLEAN) {
  const EFI_GUID g = Get<EFI_GUID>(n, 4);
  t.Format(u"Media(%g)", &g);
}
void FvFile(Text& t, const ByteReader& n, BOOLEAN) {
  const EFI_GUID g = Get<EFI_GUID>(n, 4);
  t.Format(u"FvFile(%g)", &g);
}
void Fv(Text& t, const ByteReader& n, BOOLEAN) {
  const EFI_GUID g = Get<EFI_GUID>(n, 4);
  t.Format(u"Fv(%g)", &g);
}
void Offset(Text& t, const ByteReader& n, BOOLEAN) { t.Format(u"Offset(0x%lx,0x%lx)", U64(n, 8), U64(n, 16)); }
void RamDisk(Text& t, const ByteReader& n, BOOLEAN) {
  const UINT64 start = U64(n, 4), end = U64(n, 12);
  const EFI_GUID type = Get<EFI_GUID>(n, 20);
  const UINT32 instance = U16(n, 36);
  // A known disk type is expressed by the name alone. For any other type the GUID must be printed
  // as well, or the text would not tell which it is.
  const CHAR16* name = type == EFI_VIRTUAL_DISK_GUID              ? u"VirtualDisk"
                       : type == EFI_VIRTUAL_CD_GUID              ? u"VirtualCD"
                       : type == EFI_PERSISTENT_VIRTUAL_DISK_GUID ? u"PersistentVirtualDisk"
                       : type == EFI_PERSISTENT_VIRTUAL_CD_GUID   ? u"PersistentVirtualCD"
                                                                  : nullptr;
  if (name != nullptr) return t.Format(u"%s(0x%lx,0x%lx,%d)", name, start, end, instance);
  t.Format(u"RamDisk(0x%lx,0x%lx,%d,%g)", start, end, instance, &type);
}

// ---- BIOS boot specification and end of instance ------------------------------------------
void Bbs(Text& t, const ByteReader& n, BOOLEAN) {
  static constexpr const CHAR16* kTypes[] = {u"Floppy", u"HD", u"CDROM", u"PCMCIA", u"USB", u"Network"};
  const UINT32 type = U16(n, 4);
  // Type numbers start at 1, hence the index shift: 2 gives HD. The range test keeps 0 and values
  // above 6 out of the array, and they are printed as numbers.
  if (type >= 1 && type <= 6) t.Format(u"BBS(%s,", kTypes[type - 1]);
  else t.Format(u"BBS(0x%x,", type);
  AppendAscii(t, n, sizeof(BBS_BBS_DEVICE_PATH), n.Size() - sizeof(BBS_BBS_DEVICE_PATH));
  t.Format(u",0x%x)", U16(n, 6));
}
// This comma is what DevicePathToText looks for in Last to leave out the slash before the next
// instance.
void EndInstance(Text& t, const ByteReader&, BOOLEAN) { t.Append(u","); }

// ---- Every other node ----------------------------------------------------------------------
void Generic(Text& t, const ByteReader& n) {
  const UINT32 type = U8(n, 0), subType = U8(n, 1);
  static constexpr const CHAR16* kTypes[] = {u"HardwarePath", u"AcpiPath", u"Msg", u"MediaPath", u"BbsPath"};
  // Types 1 to 5 have a name and the rest print their number. Type 3 with subtype 99 and one data
  // byte 0xAB gives Msg(99,AB), and type 6 with subtype 1 and no data gives Path(6,1).
  if (type >= 1 && type <= 5) t.Format(u"%s(%d", kTypes[type - 1], subType);
  else t.Format(u"Path(%d,%d", type, subType);
  if (n.Size() > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    t.Append(u",");
    AppendHexBytes(t, n, sizeof(EFI_DEVICE_PATH_PROTOCOL), n.Size() - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  t.Append(u")");
}

// Ties a (type, subtype) pair to its formatter. The formatters read fixed offsets without checking
// the size, so MinimumLength must cover each field that Format reads unconditionally. Fields
// beyond it need a size test of their own, as in IPv4 and Vendor.
struct NodeRule {
  UINT8 Type;
  UINT8 SubType;
  UINT16 MinimumLength;
  void (*Format)(Text&, const ByteReader&, BOOLEAN);
};

constexpr NodeRule kNodeRules[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), Pci},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), PcCard},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), MemMap},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), Vendor},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), Controller},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), Bmc},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), Acpi},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof(ACPI_EXTENDED_HID_DEVICE_PATH), AcpiEx},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH), AcpiAdr},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH), Atapi},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), Scsi},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH), Fibre},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), F1394},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), Usb},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), I2o},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), InfiniBand},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), Vendor},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), Mac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), IPv4},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, offsetof(IPv6_DEVICE_PATH, PrefixLength), IPv6},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), Uart},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), UsbClass},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), UsbWwid},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), Unit},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), Sata},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH), Iscsi},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), Vlan},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), FibreEx},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof(SASEX_DEVICE_PATH), SasEx},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), Nvme},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH), Uri},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), Ufs},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), Sd},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), Bluetooth},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH), Wifi},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof(EMMC_DEVICE_PATH), Emmc},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof(BLUETOOTH_LE_DEVICE_PATH), BluetoothLe},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH), Dns},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), HardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), CdRom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), Vendor},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, FilePath},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), MediaProtocol},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), FvFile},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), Fv},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), Offset},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), RamDisk},
    {BBS_DEVICE_PATH, BBS_BBS_DP, sizeof(BBS_BBS_DEVICE_PATH), Bbs},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL), EndInstance},
};

}  // namespace

void AppendNodeText(PoolText& text, const UINT8* node, UINTN length, BOOLEAN allowShortcuts) {
  const ByteReader n(node, length);
  // Must come before the loop, which reads the type and subtype from node[0] and node[1]. Such a
  // stub adds no text.
  if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
  for (const NodeRule& rule : kNodeRules) {
    if (rule.Type != node[0] || rule.SubType != node[1]) continue;
    if (length >= rule.MinimumLength) return rule.Format(text, n, allowShortcuts);
    // The node is known but too short for its formatter, so the search ends and Generic dumps the
    // bytes that are there.
    break;
  }
  Generic(text, n);
}
