// USB host controller preparation against the PCI model with xHCI and EHCI controller models
// and the USB stack component: discovery, the xHCI records, legacy ownership, the protocol
// capabilities, controller memory (alone, shared, bounded by UsbPoolPages, mapped), EHCI
// buffers, the memory record protocol and the SMI hand-off.
#include <cstring>
#include <string>

#include "bootmgr/steps/steps.h"
#include "common/image_context.h"
#include "tests/usb/usb_fixture.h"

namespace usb_test {
namespace {

using namespace usbstack;

constexpr uint32_t kBiosOwned = 1u << 16;
constexpr uint32_t kOsOwned = 1u << 24;

void SetPoolPages(sim::Platform& p, uint32_t pages) { p.Pcds().Set32(sim::PcdKey{kUsbPcdTokenSpaceGuid, 107}, pages); }

template <class T> T F(const UINT8* record, UINTN offset) { return UsbField<T>(record, offset); }

// ---- Sizes ------------------------------------------------------------------------------------------
struct PagesCase {
  const char* name;
  UINT32 slots, scratchpads, contextSize, pageSize;
  UINT64 pages;
};
class XhciPages : public ::testing::TestWithParam<PagesCase> {};

TEST_P(XhciPages, CountsTheFixedPartTheArrayAndTheBuffers) {
  const PagesCase& c = GetParam();
  XhciConfig cfg;
  cfg.SetMaxScratchpads(c.scratchpads);
  // Setting and reading back must agree although HCSPARAMS2 splits the count into a low and a high
  // five-bit field: 33 becomes 1 in the high field and 1 in the low one, 1 * 32 + 1.
  EXPECT_EQ(XhciMaxScratchpads(cfg.HcsParams2), c.scratchpads);
  EXPECT_EQ(XhciPagesNeeded(c.slots, cfg.HcsParams2, c.contextSize, c.pageSize), c.pages);
}

// With 32-byte contexts the last part of a slot shrinks from 2048 to 1024 bytes, which gives the
// 34816 bytes per slot used below. The last case has one slot: 0x6400 + 34816 = 60,416 bytes, 15
// pages. Its 1023 array entries of 8 bytes are 8184 bytes, 2 pages, and 1023 one-page buffers
// bring the sum to 1040.
INSTANTIATE_TEST_SUITE_P(
    Sizes, XhciPages,
    ::testing::Values(
        // 0x6400 + 64 * (1024 + 0x8000 + 2048) = 2,319,360 bytes: 567 pages, 1 array page, 8 buffers.
        PagesCase{"Example", 64, 8, 64, 1, 576},
        PagesCase{"NoScratchpads", 64, 0, 64, 1, 567},
        // 0x6400 + 32 * 34816 = 1,139,712 bytes: 279 pages (278.25 rounded up).
        PagesCase{"SmallContexts", 32, 0, 32, 1, 279},
        // 33 buffers take the high bits too; 264 array bytes fit one page; 8 KiB buffers.
        PagesCase{"HighScratchpadBitsAndLargePages", 32, 33, 32, 2, 279 + 1 + 66},
        PagesCase{"ArrayOfMoreThanOnePage", 1, 1023, 32, 1, 15 + 2 + 1023}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- No controllers, no stack ---------------------------------------------------------------------
int gPreparedSignals = 0;
// The event passes no context, so the count goes through a global, which WatchPreparedGroup sets
// back to 0.
void EFIAPI CountPrepared(EFI_EVENT, void*) { ++gPreparedSignals; }

class UsbPrepGroupTest : public UsbPrepTest {
 protected:
  // Must run before PrepareUsbHostControllers, because a group signal reaches just the events that
  // exist at that time. Every call makes another event, so a test that calls it again closes the
  // old one first.
  void WatchPreparedGroup() {
    gPreparedSignals = 0;
    sim::ModelScope scope(platform);
    ASSERT_EQ(platform.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountPrepared, nullptr,
                                                     &kUsbControllersPreparedGroupGuid, &watch_),
              EFI_SUCCESS);
  }
  EFI_EVENT watch_ = nullptr;
};

TEST_F(UsbPrepGroupTest, WithoutControllersNothingIsAllocatedAndTheGroupIsStillSignalled) {
  AddOther(0x02, 0x030000);
  AddOther(0x17, 0x010601);
  // Shares class 0x0C03 with xHCI (0x0C0330) and EHCI (0x0C0320) and differs in the last byte
  // alone, so a search by class and subclass would wrongly take it.
  AddOther(0x1A, 0x0C0310);  // OHCI: neither kind
  Start();
  WatchPreparedGroup();
  // Taken after Start and the event, so that what they allocate does not count.
  const size_t before = platform.Memory().LiveDriverAllocations();
  PrepareUsbHostControllers();
  EXPECT_EQ(platform.Memory().LiveDriverAllocations(), before);
  EXPECT_EQ(stack->XhciCount(), 0u);
  EXPECT_EQ(stack->XhciArea(), nullptr);
  EXPECT_EQ(stack->EhciArea(), nullptr);
  EXPECT_EQ(gPreparedSignals, 1);
  // The SMM part is still told, as the stack asks for it.
  ASSERT_EQ(stack->Smis().size(), 1u);
}

TEST_F(UsbPrepGroupTest, WithoutTheStackOrItsDataOnlyTheGroupIsSignalled) {
  struct Case {
    const char* name;
    bool globalData, hostData;
  };
  for (const Case c : {Case{"NoGlobalData", false, true}, Case{"NoHostControllerData", true, false}}) {
    SCOPED_TRACE(c.name);
    Clear();
    AddXhci(0x14, ExampleXhci());
    Start({.HasGlobalData = c.globalData, .HasHostControllerData = c.hostData});
    WatchPreparedGroup();
    PrepareUsbHostControllers();
    EXPECT_EQ(gPreparedSignals, 1);
    EXPECT_EQ(stack->XhciCount(), 0u);
    // Not even ownership is asked for: the stack's data is checked before a controller is touched.
    EXPECT_EQ(xhcis.back()->Writes().size(), 0u);
    EXPECT_FALSE(HasProtocol(XhciHandle(xhcis.size() - 1), kUsbMemoryRecordProtocolGuid));
    EXPECT_TRUE(stack->Smis().empty());
    sim::ModelScope scope(platform);
    // Left open, this event would be notified in the next round as well, and the count there would
    // be 2.
    platform.BootServices()->CloseEvent(watch_);
  }
}

// ---- One xHCI controller, all the way -------------------------------------------------------------
TEST_F(UsbPrepTest, AnXhciControllerIsRecordedTakenFromTheBiosAndGivenItsMemory) {
  XhciConfig cfg = ExampleXhci();
  // Both ownership flags and four control bits start set, so the checks below can tell cleared
  // from kept: bits 0 and 13 must go, bits 4 and 14 must stay.
  cfg.Caps[0] = sim::usb::XhciLegacySupport(true, true, (1u << 0) | (1u << 4) | (1u << 13) | (1u << 14));
  XhciController& xhci = AddXhci(0x14, cfg);
  Start();
  PrepareUsbHostControllers();

  ASSERT_EQ(stack->XhciCount(), 1u);
  EXPECT_EQ(gUsbPrep.XhciHandleTable[0], XhciHandle(0));
  const UINT8* r = XhciRecord(0);
  ASSERT_NE(r, nullptr);
  // With one controller the pointer table is a single 8-byte entry, and the record comes right
  // after it.
  EXPECT_EQ(r, stack->XhciArea() + 8);
  EXPECT_EQ(F<UINT64>(r, kXhciHandle), reinterpret_cast<UINT64>(XhciHandle(0)));
  EXPECT_EQ(F<UINT16>(r, kXhciVendorId), 0x8086);
  EXPECT_EQ(F<UINT16>(r, kXhciDeviceId), 0xA001);
  EXPECT_EQ(F<UINT8>(r, kXhciCapLength), 0x80);
  EXPECT_EQ(F<UINT16>(r, kXhciHciVersion), 0x0110);
  EXPECT_EQ(F<UINT32>(r, kXhciHcsParams1), xhci.Peek(0x04));
  EXPECT_EQ(F<UINT32>(r, kXhciHcsParams2), cfg.HcsParams2);
  EXPECT_EQ(F<UINT32>(r, kXhciHccParams1), xhci.Peek(0x10));
  EXPECT_EQ(F<UINT32>(r, kXhciDbOff), 0x3000u);
  EXPECT_EQ(F<UINT32>(r, kXhciRtsOff), 0x2000u);
  EXPECT_EQ(F<UINT64>(r, kXhciPageSize), 1u);
  // This value comes from configuration register 0x60, not from the memory registers like its
  // neighbours.
  EXPECT_EQ(F<UINT8>(r, kXhciSbrn), 0x30);
  EXPECT_EQ(F<UINT8>(r, kXhciContextSize), 64);
  const UINT64 bar = pci->Find(0, {{0x14, 0}})->BarAddress(0);
  // The operational registers start CAPLENGTH (0x80) bytes into the BAR.
  EXPECT_EQ(F<UINT64>(r, kXhciOperationalBase), bar + 0x80);

  // Capabilities.
  EXPECT_EQ(F<UINT32>(r, kXhciLegacyCapOffset), xhci.CapabilityOffset(0));
  EXPECT_EQ(F<UINT32>(r, kXhciDebugCapOffset), xhci.CapabilityOffset(3));
  EXPECT_EQ(F<UINT32>(r, kXhciUsb2Protocol), xhci.Peek(xhci.CapabilityOffset(1)));
  EXPECT_EQ(F<UINT32>(r, kXhciUsb2Protocol + 4), 0x20425355u);
  // The third word holds the first port in bits 7:0 and the number of ports in bits 15:8: 0x0401
  // is 4 ports from port 1, and 0x0405 below is 4 ports from port 5.
  EXPECT_EQ(F<UINT32>(r, kXhciUsb2Protocol + 8), 0x0401u);
  EXPECT_EQ(F<UINT32>(r, kXhciUsb30Protocol), xhci.Peek(xhci.CapabilityOffset(2)));
  EXPECT_EQ(F<UINT32>(r, kXhciUsb30Protocol + 8), 0x0405u);
  // Revisions 2.0 and 3.0 have fields of their own in the record, so the table for other revisions
  // stays unused.
  EXPECT_EQ(F<UINT8>(r, kXhciProtocolCount), 0);
  EXPECT_EQ(F<UINT64>(r, kXhciProtocolTable), 0u);
  // Ownership semaphores and the two SMI enables cleared; the other enables kept.
  EXPECT_EQ(xhci.LegacySupport() & (kBiosOwned | kOsOwned), 0u);
  EXPECT_EQ(xhci.LegacySupport() & 0xFF, 1u);
  EXPECT_EQ(xhci.LegacyControl() & 0xFFFF, (1u << 4) | (1u << 14));

  // Memory: 576 pages below 4 GiB, the derived pointers, the scratchpad array and its buffers.
  EXPECT_EQ(F<UINT64>(r, kXhciPages), 576u);
  const UINT64 host = F<UINT64>(r, kXhciMemoryHost);
  ASSERT_NE(host, 0u);
  // Compares the last byte, not the end, so a block that ends exactly at 4 GiB passes.
  EXPECT_LE(host + 576 * 4096 - 1, 0xFFFFFFFFu);
  EXPECT_EQ(TypeOf(reinterpret_cast<void*>(host)), EfiRuntimeServicesData);
  EXPECT_EQ(F<UINT64>(r, kXhciMemoryBus), host);
  EXPECT_EQ(F<UINT64>(r, kXhciMemoryMapping), 0u);
  EXPECT_EQ(F<UINT64>(r, kXhciFixedArea), host + 0x940);
  // The slot memory is three arrays one after the other, not one block per slot: 64 * 1024 bytes,
  // then 64 * 0x8000 bytes, then 64 parts of 2048 bytes.
  EXPECT_EQ(F<UINT64>(r, kXhciSlotAreas), host + 0x6400);
  EXPECT_EQ(F<UINT64>(r, kXhciSlotAreas2), host + 0x6400 + 64 * 1024);
  EXPECT_EQ(F<UINT64>(r, kXhciSlotAreas3), host + 0x6400 + 64 * 1024 + 64 * 0x8000);
  // The slots end at byte 2,319,360, inside page 566, so the array starts on the next whole page,
  // 567. Buffer k follows at page 568 + k, and the eighth one fills page 575, the last of the 576.
  const UINT64 array = host + 567 * 4096;
  EXPECT_EQ(F<UINT64>(r, kXhciScratchpadArray), array);
  // xHCI reserves entry 0 of this table for the scratchpad array; device slots count from 1.
  EXPECT_EQ(UsbField<UINT64>(reinterpret_cast<void*>(host), 0), array);  // DCBAA entry 0
  for (UINT64 k = 0; k < 8; ++k)
    EXPECT_EQ(UsbField<UINT64>(reinterpret_cast<void*>(array), 8 * k), host + (568 + k) * 4096) << k;

  // Attributes: the previous ones kept, decoding, bus mastering and DAC on.
  EXPECT_EQ(F<UINT64>(r, kXhciPreviousAttributes), 0u);
  UINT64 now = 0;
  EFI_PCI_IO_PROTOCOL* io = PciIoOf(XhciHandle(0));
  io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &now);
  constexpr UINT64 kOn =
      EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
  EXPECT_EQ(now & kOn, kOn);

  // The memory record protocol names the memory.
  sim::ModelScope scope(platform);
  void* iface = nullptr;
  ASSERT_EQ(platform.BootServices()->HandleProtocol(XhciHandle(0), &kUsbMemoryRecordProtocolGuid, &iface), EFI_SUCCESS);
  const auto* memoryRecord = static_cast<const UsbMemoryRecord*>(iface);
  EXPECT_EQ(memoryRecord->HostAddress, host);
  EXPECT_EQ(memoryRecord->Pages, 576u);
}

TEST_F(UsbPrepTest, OnlyTheLegacyCapabilityRegistersAreWritten) {
  XhciController& xhci = AddXhci(0x14, ExampleXhci());
  Start();
  PrepareUsbHostControllers();
  const uint64_t legacy = xhci.CapabilityOffset(0);
  // Exactly two writes reach the memory registers: the semaphores first, then the SMI control word
  // at + 4. No operational register is written, so the controller is neither reset nor started
  // here.
  ASSERT_EQ(xhci.Writes().size(), 2u);
  EXPECT_EQ(xhci.Writes()[0].Offset, legacy);
  EXPECT_EQ(xhci.Writes()[0].Width, 4);
  EXPECT_EQ(xhci.Writes()[1].Offset, legacy + 4);
  EXPECT_TRUE(xhci.ConfigWrites().empty());  // SBRN is only read
}

TEST_F(UsbPrepTest, ProtocolCapabilitiesGoToTheirFieldsAndTheTable) {
  XhciConfig cfg = SmallXhci(4, 0);
  // This replaces the whole list, so there is no legacy support capability. The second argument is
  // the minor revision. The third is the first port, different in each entry, and tells later
  // which capability landed where.
  cfg.Caps = {sim::usb::XhciSupportedProtocol(3, 0x01, 1, 1), sim::usb::XhciSupportedProtocol(3, 0x00, 2, 1),
              sim::usb::XhciSupportedProtocol(3, 0x30, 3, 1), sim::usb::XhciSupportedProtocol(2, 0x00, 4, 1),
              sim::usb::XhciSupportedProtocol(3, 0x10, 5, 1), sim::usb::XhciSupportedProtocol(3, 0x20, 6, 1)};
  // The walk has to follow the next-capability field; stepping by the size of a capability would
  // lose the three entries behind the gap.
  cfg.Caps[2].Spacing = 8;  // a gap before the next capability
  XhciController& xhci = AddXhci(0x14, cfg);
  Start();
  PrepareUsbHostControllers();
  const UINT8* r = XhciRecord(0);
  ASSERT_NE(r, nullptr);
  // Six capabilities give three table entries: 2.0 and 3.0 go to their own fields, and minor 0x30
  // (first port 3) is left out of the table.
  EXPECT_EQ(F<UINT8>(r, kXhciProtocolCount), 3);
  const UINT8* table = UsbPointerField(r, kXhciProtocolTable);
  // The 8-byte pointer and the 536-byte record come before the protocol table.
  EXPECT_EQ(table, stack->XhciArea() + 8 + 536);
  // In list order: minor 0x01, 0x10, 0x20; their compatible port offsets 1, 5 and 6.
  EXPECT_EQ(UsbField<UINT32>(table, 0), xhci.Peek(xhci.CapabilityOffset(0)));
  // An entry is three 32-bit words, 12 bytes; the first port is the low byte of the word at + 8.
  EXPECT_EQ(UsbField<UINT32>(table, 8) & 0xFF, 1u);
  EXPECT_EQ(UsbField<UINT32>(table, 12 + 8) & 0xFF, 5u);
  EXPECT_EQ(UsbField<UINT32>(table, 24 + 8) & 0xFF, 6u);
  // Byte 36 is where a fourth entry would start; it stays empty.
  EXPECT_EQ(UsbField<UINT32>(table, 36), 0u);
  EXPECT_EQ(F<UINT32>(r, kXhciUsb30Protocol + 8) & 0xFF, 2u);  // minor 0x00
  EXPECT_EQ(F<UINT32>(r, kXhciUsb2Protocol + 8) & 0xFF, 4u);
  EXPECT_EQ(F<UINT32>(r, kXhciLegacyCapOffset), 0u);  // none
}

TEST_F(UsbPrepTest, MoreProtocolCapabilitiesThanTheTableHoldsStopAtItsEnd) {
  XhciConfig cfg = SmallXhci(4, 0);
  cfg.Caps.clear();
  // The loop counter becomes the first port, so each capability can be told from the others.
  for (uint8_t i = 0; i < 25; ++i) cfg.Caps.push_back(sim::usb::XhciSupportedProtocol(3, 0x10, i, 1));
  AddXhci(0x14, cfg);
  // The second controller gives an overrun a place to show: its table follows the first one, and
  // without protocol capabilities of its own it must stay all zero.
  AddXhci(0x15, SmallXhci(4, 0));
  Start();
  PrepareUsbHostControllers();
  const UINT8* r = XhciRecord(0);
  ASSERT_NE(r, nullptr);
  // A table has 256 bytes: 21 entries of 12 bytes take 252, and a 22nd would end at byte 264,
  // inside the next table.
  EXPECT_EQ(F<UINT8>(r, kXhciProtocolCount), 21);
  const UINT8* table = UsbPointerField(r, kXhciProtocolTable);
  // Entry 20 holds capability 20, so the first 21 are kept in list order and the last four are
  // dropped.
  EXPECT_EQ(UsbField<UINT32>(table, 20 * 12 + 8) & 0xFF, 20u);
  // The next controller's table (right behind) stays untouched.
  const UINT8* next = table + 256;
  for (int i = 0; i < 256; ++i) ASSERT_EQ(next[i], 0) << i;
  // The four bytes left over after the last whole entry start here.
  EXPECT_EQ(table[252], 0);
}

// ---- Discovery --------------------------------------------------------------------------------------
struct BridgeCase {
  const char* name;
  UINT32 controllerFlags;
  UINT32 recorded;
};
class BehindRootPort : public UsbPrepTest, public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(BehindRootPort, IsSkippedUnlessTheStackTakesBridgedControllers) {
  AddXhci(0x14, SmallXhci(2, 0));
  AddXhci(0x00, SmallXhci(2, 0), 0, /*behindPort=*/true);
  Start({.ControllerFlags = GetParam().controllerFlags});
  PrepareUsbHostControllers();
  // The controller on the root bus is recorded in both cases; kControllerBehindBridge decides
  // about the one below the port.
  EXPECT_EQ(stack->XhciCount(), GetParam().recorded);
  EXPECT_EQ(gUsbPrep.XhciHandleTable[0], XhciHandle(0));
  if (GetParam().recorded == 2) EXPECT_EQ(gUsbPrep.XhciHandleTable[1], XhciHandle(1));
}

INSTANTIATE_TEST_SUITE_P(Flags, BehindRootPort,
                         ::testing::Values(BridgeCase{"Skipped", kControllerXhci, 1},
                                           BridgeCase{"Taken", kControllerXhci | kControllerBehindBridge, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlagsCase {
  const char* name;
  UINT8 smmSupport;
  bool pcd73, marker;
  bool withoutSmm;
};
class SmmLayoutFlags : public UsbPrepTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(SmmLayoutFlags, AreSetWithoutSmmSupportOrWhenThePcdAndTheMarkerAskForThem) {
  const FlagsCase& c = GetParam();
  platform.Pcds().SetBool(sim::PcdKey{kUsbPcdTokenSpaceGuid, 73}, c.pcd73);
  AddXhci(0x14, SmallXhci(2, 0));
  Start({.Flags = 0x00000001, .SmmSupport = c.smmSupport, .InstallMarkerProtocol = c.marker});
  PrepareUsbHostControllers();
  // 0x01400001 adds bits 22 and 24 and keeps bit 0, which Start put there: the layout flags are
  // merged into the stack's flags and do not replace them.
  EXPECT_EQ(stack->Flags(), c.withoutSmm ? 0x01400001u : 0x00000001u);
}

// Missing SMM support is enough by itself. With SMM present the PCD and the marker protocol are
// both needed, and the last two cases give just one of them.
INSTANTIATE_TEST_SUITE_P(Cases, SmmLayoutFlags,
                         ::testing::Values(FlagsCase{"SmmPresent", 1, false, false, false},
                                           FlagsCase{"NoSmmSupport", 0, false, false, true},
                                           FlagsCase{"PcdAndMarker", 1, true, true, true},
                                           FlagsCase{"PcdOnly", 1, true, false, false},
                                           FlagsCase{"MarkerOnly", 1, false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbPrepTest, AtMostFiftyControllersOfAKindAreRecorded) {
  // Seven devices with eight functions offer 56 places; the loop stops at 51 controllers, one
  // above the limit.
  for (uint8_t d = 0; d < 7; ++d)
    for (uint8_t f = 0; f < 8 && xhcis.size() < 51; ++f) AddXhci(static_cast<uint8_t>(0x08 + d), SmallXhci(1, 0), f);
  Start();
  PrepareUsbHostControllers();
  EXPECT_EQ(stack->XhciCount(), 50u);
  // The first fifty are kept in the order they were added, so index 49 is the last one recorded.
  EXPECT_EQ(gUsbPrep.XhciHandleTable[49], XhciHandle(49));
  for (size_t i = 0; i < 50; ++i) ASSERT_NE(XhciRecord(i), nullptr) << i;
  EXPECT_FALSE(HasProtocol(XhciHandle(50), kUsbMemoryRecordProtocolGuid));
  // One controller's share is 800 bytes: an 8-byte pointer, the 536-byte record and the 256-byte
  // protocol table. The 51st adds nothing to the block.
  EXPECT_EQ(PoolSize(stack->XhciArea()), 50u * 800);
}

// ---- Shared memory, budget, mapping -------------------------------------------------------------
// 6 slots, 32-byte contexts, one scratchpad buffer: 58 + 1 + 1 = 60 pages.
XhciConfig SixtyPages() { return SmallXhci(6, 1); }

TEST_F(UsbPrepTest, SharedMemoryIsHandedOutBackToBack) {
  AddXhci(0x14, SixtyPages());
  AddXhci(0x15, SixtyPages());
  Start({.Flags = kFlagXhciSharedBuffer});
  PrepareUsbHostControllers();
  const UINT8* a = XhciRecord(0);
  const UINT8* b = XhciRecord(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(F<UINT64>(a, kXhciPages), 60u);
  // The second part starts where the first one's 60 pages end, 245,760 bytes on, without a gap.
  EXPECT_EQ(F<UINT64>(b, kXhciMemoryHost), F<UINT64>(a, kXhciMemoryHost) + 60 * 4096);
  EXPECT_TRUE(HasProtocol(XhciHandle(1), kUsbMemoryRecordProtocolGuid));
  // The scratchpad array of each sits inside its own part.
  EXPECT_EQ(F<UINT64>(b, kXhciScratchpadArray), F<UINT64>(b, kXhciMemoryHost) + 58 * 4096);
}

TEST_F(UsbPrepTest, TheBudgetOfUsbPoolPagesGivesMemoryOnlyWhileItLasts) {
  // The first controller takes 60 of the 100 pages; the 40 that remain are too few for the second.
  SetPoolPages(platform, 100);
  AddXhci(0x14, SixtyPages());
  AddXhci(0x15, SixtyPages());
  Start({.Flags = kFlagXhciSharedBuffer});
  PrepareUsbHostControllers();
  const UINT8* a = XhciRecord(0);
  const UINT8* b = XhciRecord(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(F<UINT64>(a, kXhciPages), 60u);
  EXPECT_NE(F<UINT64>(a, kXhciMemoryHost), 0u);
  // Running out of budget still leaves a published record, with zero pages and no memory. A failed
  // allocation is different: it leaves no record at all.
  EXPECT_EQ(F<UINT64>(b, kXhciPages), 0u);
  EXPECT_EQ(F<UINT64>(b, kXhciMemoryHost), 0u);
  EXPECT_TRUE(HasProtocol(XhciHandle(0), kUsbMemoryRecordProtocolGuid));
  EXPECT_FALSE(HasProtocol(XhciHandle(1), kUsbMemoryRecordProtocolGuid));
  // With a pool configured the areas come in one block of 0x4000 bytes.
  EXPECT_EQ(PoolSize(stack->XhciArea()), 0x4000u);
}

TEST_F(UsbPrepTest, MappedMemoryRecordsItsMapping) {
  AddXhci(0x14, SixtyPages());
  Start({.Flags = kFlagXhciMapMemory});
  PrepareUsbHostControllers();
  const UINT8* r = XhciRecord(0);
  ASSERT_NE(r, nullptr);
  // A nonzero value shows that the memory was mapped; without the flag this field stays 0 and the
  // bus address is simply the host address.
  EXPECT_NE(F<UINT64>(r, kXhciMemoryMapping), 0u);
  // The root bridge maps host memory one to one.
  EXPECT_EQ(F<UINT64>(r, kXhciMemoryBus), F<UINT64>(r, kXhciMemoryHost));
}

TEST_F(UsbPrepTest, ThirtyTwoAndSixtyFourBitBarsGiveTheOperationalBase) {
  XhciConfig narrow = SixtyPages();
  narrow.Bar64 = false;
  narrow.CapLength = 0x40;
  AddXhci(0x14, SixtyPages());
  AddXhci(0x15, narrow);
  Start();
  PrepareUsbHostControllers();
  ASSERT_NE(XhciRecord(0), nullptr);
  ASSERT_NE(XhciRecord(1), nullptr);
  const UINT64 wide = pci->Find(0, {{0x14, 0}})->BarAddress(0);
  // This makes the next check count: above 4 GiB, a base built from just the low half of the BAR
  // would be wrong.
  EXPECT_GT(wide, 0xFFFFFFFFull);  // the model places 64-bit BARs above 4 GiB
  EXPECT_EQ(F<UINT64>(XhciRecord(0), kXhciOperationalBase), wide + 0x80);
  // The offset is 0x40 here, so the capability length has to be read from each controller and not
  // assumed to be 0x80.
  EXPECT_EQ(F<UINT64>(XhciRecord(1), kXhciOperationalBase), pci->Find(0, {{0x15, 0}})->BarAddress(0) + 0x40);
  EXPECT_EQ(F<UINT8>(XhciRecord(1), kXhciCapLength), 0x40);
}

EFI_PCI_IO_PROTOCOL_MAP gRealMap = nullptr;
int gUnmaps = 0;
// Lets the real Map do its work and then spoils the result. The device address moves up by 4 GiB,
// so it would differ from the host address in the record if the short mapping were used after all.
EFI_STATUS EFIAPI ShortMap(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* Host,
                           UINTN* Bytes, EFI_PHYSICAL_ADDRESS* Device, VOID** Mapping) {
  EFI_STATUS st = gRealMap(This, Operation, Host, Bytes, Device, Mapping);
  *Bytes -= 4096;  // one page short
  *Device += 0x100000000ull;
  return st;
}
EFI_PCI_IO_PROTOCOL_UNMAP gRealUnmap = nullptr;
EFI_STATUS EFIAPI CountingUnmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  ++gUnmaps;
  return gRealUnmap(This, Mapping);
}

TEST_F(UsbPrepTest, AMappingShortOfTheMemoryIsUndoneAndTheHostAddressServes) {
  AddXhci(0x14, SixtyPages());
  Start({.Flags = kFlagXhciMapMemory});
  // The interface is there once Start has connected the bus, and the hooks must be in place before
  // the preparation runs. The real functions are saved first because the hooks call them.
  EFI_PCI_IO_PROTOCOL* io = PciIoOf(XhciHandle(0));
  gRealMap = io->Map;
  gRealUnmap = io->Unmap;
  io->Map = ShortMap;
  io->Unmap = CountingUnmap;
  gUnmaps = 0;
  PrepareUsbHostControllers();
  const UINT8* r = XhciRecord(0);
  ASSERT_NE(r, nullptr);
  // The short mapping is released exactly once. The controller is still published, with the host
  // address as its bus address and no mapping to undo later.
  EXPECT_EQ(gUnmaps, 1);
  EXPECT_EQ(F<UINT64>(r, kXhciMemoryBus), F<UINT64>(r, kXhciMemoryHost));
  EXPECT_EQ(F<UINT64>(r, kXhciMemoryMapping), 0u);
}

// ---- Failures of the PCI I/O services -----------------------------------------------------------
int gAllocateCalls = 0;
int gFailAllocations = 0;  // the first n calls fail
EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER gRealAllocate = nullptr;
UINT32 gLastType = 0;
// Counts the call and notes its allocation type before deciding, so failed attempts are seen too.
// With gFailAllocations at 1, call 1 fails and call 2 reaches the real service.
EFI_STATUS EFIAPI FlakyAllocate(EFI_PCI_IO_PROTOCOL* This, UINT32 Type, UINT32 MemoryType, UINTN Pages, VOID** Host,
                                UINT64 Attributes) {
  ++gAllocateCalls;
  gLastType = Type;
  if (gAllocateCalls <= gFailAllocations) return EFI_OUT_OF_RESOURCES;
  return gRealAllocate(This, Type, MemoryType, Pages, Host, Attributes);
}

TEST_F(UsbPrepTest, AllocationFallsBackToAnyAddressAndAFailureSkipsTheController) {
  struct Case {
    const char* name;
    int failures;
    bool published;
  };
  // The cases follow the two attempts: memory below 4 GiB at once, memory anywhere after one
  // failure, and none after two.
  for (const Case c : {Case{"BelowFourGiB", 0, true}, Case{"Anywhere", 1, true}, Case{"None", 2, false}}) {
    SCOPED_TRACE(c.name);
    Clear();
    AddXhci(0x14, SixtyPages());
    Start();
    EFI_PCI_IO_PROTOCOL* io = PciIoOf(XhciHandle(0));
    // Clear and Start build a new bus in each round, so the interface has to be looked up and
    // hooked again.
    gRealAllocate = io->AllocateBuffer;
    io->AllocateBuffer = FlakyAllocate;
    gAllocateCalls = 0;
    gFailAllocations = c.failures;
    PrepareUsbHostControllers();
    // Two failures also give two calls: there is no third attempt.
    EXPECT_EQ(gAllocateCalls, c.failures == 0 ? 1 : 2);
    const UINT32 lastType = c.failures == 0 ? AllocateMaxAddress : AllocateAnyPages;
    EXPECT_EQ(gLastType, lastType);
    // Without memory the controller is skipped as a whole: neither a record pointer nor the memory
    // record protocol appears for it.
    EXPECT_EQ(XhciRecord(0) != nullptr, c.published);
    EXPECT_EQ(HasProtocol(XhciHandle(0), kUsbMemoryRecordProtocolGuid), c.published);
  }
}

EFI_PCI_IO_PROTOCOL_ATTRIBUTES gRealAttributes = nullptr;
EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION gFailOperation = EfiPciIoAttributeOperationMaximum;
// Fails one chosen operation and passes the others on. EfiPciIoAttributeOperationMaximum marks the
// end of the enumeration and is no real operation, so with that value nothing fails.
EFI_STATUS EFIAPI FlakyAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                  UINT64 Attributes, UINT64* Result) {
  if (Operation == gFailOperation) return EFI_UNSUPPORTED;
  return gRealAttributes(This, Operation, Attributes, Result);
}

TEST_F(UsbPrepTest, AnyFailedAttributeOperationIsADeviceErrorAndSkipsTheController) {
  for (const auto op : {EfiPciIoAttributeOperationGet, EfiPciIoAttributeOperationSupported,
                        EfiPciIoAttributeOperationEnable}) {
    SCOPED_TRACE(static_cast<int>(op));
    Clear();
    AddXhci(0x14, SixtyPages());
    AddXhci(0x15, SixtyPages());
    Start();
    EFI_PCI_IO_PROTOCOL* io = PciIoOf(XhciHandle(0));
    gRealAttributes = io->Attributes;
    // This hooks the first function's interface; the second controller has its own, which keeps
    // working.
    io->Attributes = FlakyAttributes;
    gFailOperation = op;
    UINT64 previous = 0;
    // Called directly first to see the status: the hook reports EFI_UNSUPPORTED, and
    // EnableUsbController turns that into EFI_DEVICE_ERROR whichever of the three operations
    // failed.
    EXPECT_EQ(EnableUsbController(io, true, &previous), EFI_DEVICE_ERROR);
    PrepareUsbHostControllers();
    EXPECT_EQ(XhciRecord(0), nullptr);
    EXPECT_NE(XhciRecord(1), nullptr);  // the next one is prepared all the same
    // No write reached the failed controller, so enabling it has to succeed before ownership is
    // taken from the BIOS.
    EXPECT_EQ(xhcis[0]->Writes().size(), 0u);
  }
  // The variable outlives the test, so it goes back to the value that fails nothing.
  gFailOperation = EfiPciIoAttributeOperationMaximum;
}

TEST_F(UsbPrepTest, EnablingLeavesOutDualAddressCyclesForEhciAndWhatIsNotSupported) {
  AddXhci(0x14, SixtyPages());
  AddEhci(0x1D);
  Start();
  for (const bool xhci : {true, false}) {
    EFI_PCI_IO_PROTOCOL* io = PciIoOf(xhci ? XhciHandle(0) : EhciHandle(0));
    // previous starts at 1, so the 0 expected below proves that the call wrote it.
    UINT64 previous = 1, now = 0;
    ASSERT_EQ(EnableUsbController(io, xhci, &previous), EFI_SUCCESS);
    EXPECT_EQ(previous, 0u);
    io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &now);
    // The EHCI function does not support DAC at all; the xHCI one does and gets it.
    EXPECT_EQ(now, EFI_PCI_DEVICE_ENABLE | (xhci ? EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE : 0));
  }
}

// ---- EHCI -----------------------------------------------------------------------------------------
struct EhciCase {
  const char* name;
  UINT32 flags, controllerFlags;
  bool recorded;
};
class EhciPreparation : public UsbPrepTest, public ::testing::WithParamInterface<EhciCase> {};

TEST_P(EhciPreparation, RecordsIdentityAndAWorkingBufferWhenWanted) {
  const EhciCase& c = GetParam();
  AddEhci(0x1A);
  AddEhci(0x1D);
  Start({.Flags = c.flags, .ControllerFlags = c.controllerFlags});
  PrepareUsbHostControllers();
  EXPECT_EQ(stack->EhciCount(), c.recorded ? 2u : 0u);
  if (!c.recorded) {
    EXPECT_EQ(stack->EhciArea(), nullptr);
    return;
  }
  // Without xHCI controllers the EHCI area starts the block.
  EXPECT_EQ(stack->EhciArea(), gUsbPrep.EhciArea);
  for (size_t i = 0; i < 2; ++i) {
    const UINT8* r = EhciRecord(i);
    ASSERT_NE(r, nullptr);
    // Two 8-byte pointers come first, then the 20-byte records: at byte 16 for i = 0 and at byte
    // 36 for i = 1.
    EXPECT_EQ(r, stack->EhciArea() + 16 + 20 * i);
    EXPECT_EQ(F<UINT64>(r, kEhciHandle), reinterpret_cast<UINT64>(EhciHandle(i)));
    EXPECT_EQ(F<UINT16>(r, kEhciVendorId), 0x8086);
    EXPECT_EQ(F<UINT16>(r, kEhciDeviceId), 0xE001 + i);
    EXPECT_NE(F<UINT64>(r, kEhciBuffer), 0u);
  }
  const UINT64 first = F<UINT64>(EhciRecord(0), kEhciBuffer);
  // In a shared buffer each controller's part is 33 pages, so the second starts 135,168 bytes
  // after the first.
  if (c.flags & kFlagEhciSharedBuffer)
    EXPECT_EQ(F<UINT64>(EhciRecord(1), kEhciBuffer), first + 33 * 4096);
  // The first EHCI controller is recorded and given a buffer, but neither its configuration
  // registers nor its memory registers are written. The ownership change made for xHCI has no
  // counterpart here.
  EXPECT_EQ(ehcis[0]->ConfigWrites().size(), 0u);
  EXPECT_EQ(ehcis[0]->Writes().size(), 0u);
}

// Recording needs both kFlagEhciWanted in the stack's flags and kControllerEhci in its controller
// flags; the last two cases leave out one of them each.
INSTANTIATE_TEST_SUITE_P(
    Flags, EhciPreparation,
    ::testing::Values(EhciCase{"Separate", kFlagEhciWanted, kControllerEhci | kControllerXhci, true},
                      EhciCase{"Shared", kFlagEhciWanted | kFlagEhciSharedBuffer, kControllerEhci, true},
                      EhciCase{"NotWanted", 0, kControllerEhci, false},
                      EhciCase{"NotSupported", kFlagEhciWanted, kControllerXhci, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbPrepTest, TheEhciAreaFollowsTheXhciPart) {
  AddXhci(0x14, SixtyPages());
  AddEhci(0x1D);
  Start({.Flags = kFlagEhciWanted});
  PrepareUsbHostControllers();
  // One xHCI controller takes 800 bytes of the common block. The EHCI part adds an 8-byte pointer
  // and a 20-byte record, which makes the 828 bytes checked next.
  EXPECT_EQ(stack->EhciArea(), stack->XhciArea() + 800);
  EXPECT_EQ(PoolSize(stack->XhciArea()), 828u);
  ASSERT_NE(EhciRecord(0), nullptr);
  EXPECT_EQ(EhciRecord(0), stack->EhciArea() + 8);
}

// ---- Boot-only operation and the SMI hand-off --------------------------------------------------
TEST_F(UsbPrepTest, BootOnlyOperationUsesBootServicesDataWithoutRecordOrSmi) {
  AddXhci(0x14, SixtyPages());
  AddEhci(0x1D);
  Start({.Flags = kFlagEhciWanted, .Operation = kOperationBootOnly});
  PrepareUsbHostControllers();
  ASSERT_NE(XhciRecord(0), nullptr);
  // The default operation uses runtime services data, which stays reserved under the operating
  // system; boot services data becomes free memory once boot services end.
  EXPECT_EQ(TypeOf(stack->XhciArea()), EfiBootServicesData);
  EXPECT_EQ(TypeOf(reinterpret_cast<void*>(F<UINT64>(XhciRecord(0), kXhciMemoryHost))), EfiBootServicesData);
  EXPECT_EQ(TypeOf(reinterpret_cast<void*>(F<UINT64>(EhciRecord(0), kEhciBuffer))), EfiBootServicesData);
  EXPECT_FALSE(HasProtocol(XhciHandle(0), kUsbMemoryRecordProtocolGuid));
  // The SMM control is installed in this setup, so an empty list means that no SMI was triggered.
  EXPECT_TRUE(stack->SmmControl()->Triggers().empty());
}

TEST_F(UsbPrepTest, TheSmiHandOffFillsTheMailboxAndTriggersTheStacksCommand) {
  AddXhci(0x14, SixtyPages());
  Start({.SwSmiValue = 0x42});
  PrepareUsbHostControllers();
  ASSERT_EQ(stack->SmmControl()->Triggers().size(), 1u);
  const auto& t = stack->SmmControl()->Triggers()[0];
  EXPECT_EQ(t.Command, 0x42);
  EXPECT_EQ(t.Data, 1);
  EXPECT_FALSE(t.Periodic);
  EXPECT_EQ(t.Interval, 0u);
  ASSERT_EQ(stack->Smis().size(), 1u);
  // The expected mailbox is zero but for bytes 0 and 3. It holds 0xA5 before the hand-off, so the
  // zeros have to be written by the preparation and are not left over.
  std::vector<uint8_t> mailbox(31, 0);
  mailbox[0] = 0x36;
  mailbox[3] = 2;
  EXPECT_EQ(stack->Smis()[0].Mailbox, mailbox);
  EXPECT_EQ(stack->Smis()[0].XhciCount, 1u);
  EXPECT_EQ(stack->Mailbox()[31], 0xA5);  // nothing past the 31 bytes
}

struct HandOffCase {
  const char* name;
  UsbStackConfig config;
};
class NoHandOff : public UsbPrepTest, public ::testing::WithParamInterface<HandOffCase> {};

TEST_P(NoHandOff, LeavesTheMailboxAlone) {
  AddXhci(0x14, SixtyPages());
  Start(GetParam().config);
  PrepareUsbHostControllers();
  if (stack->SmmControl() != nullptr) EXPECT_TRUE(stack->SmmControl()->Triggers().empty());
  // 0xA5 is what the mailbox holds from the start; a hand-off would have put 0x36 here.
  EXPECT_EQ(stack->Mailbox()[0], 0xA5);
}

// Each case changes one setting from the defaults, with which the hand-off does take place, so
// every one of these conditions is needed by itself.
INSTANTIATE_TEST_SUITE_P(Cases, NoHandOff,
                         ::testing::Values(HandOffCase{"SmmPartNotReady", {.SmmReady = false}},
                                           HandOffCase{"HandOffDisabled", {.SmiHandOff = 0}},
                                           HandOffCase{"NoSmmSupport", {.SmmSupport = 0}},
                                           HandOffCase{"BootOnly", {.Operation = kOperationBootOnly}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbPrepTest, AMissingSmmControlEndsTheHandOffQuietly) {
  AddXhci(0x14, SixtyPages());
  Start({.InstallSmmControl = false});
  EXPECT_EQ(PrepareUsbHostControllers(), EFI_SUCCESS);
  // The mailbox is filled before the SMM control is needed, so byte 0 changes although no SMI can
  // follow, and the caller still gets EFI_SUCCESS.
  EXPECT_EQ(stack->Mailbox()[0], 0x36);
}

TEST_F(UsbPrepTest, ASecondRunStartsFromEmptyTables) {
  AddXhci(0x14, SixtyPages());
  Start();
  PrepareUsbHostControllers();
  ASSERT_EQ(gUsbPrep.XhciCount, 1u);
  // ResetUsbPrepState is not called between the runs, so the second run has to empty the tables
  // itself.
  stack->Install(platform);  // a fresh stack, as at the next boot
  PrepareUsbHostControllers();
  // Adding to the table of the first run would give 2 here and fill entry 1 as well.
  EXPECT_EQ(gUsbPrep.XhciCount, 1u);
  EXPECT_EQ(gUsbPrep.XhciHandleTable[1], nullptr);
  // The memory record protocol is there from the first run and is not installed twice.
  EXPECT_TRUE(HasProtocol(XhciHandle(0), kUsbMemoryRecordProtocolGuid));
}

}  // namespace
}  // namespace usb_test
