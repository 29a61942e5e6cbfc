// Steps ResolveLegacyBootNext and SetLegacyBootNext, and the device kinds of UEFI options.
#include <gtest/gtest.h>

#include "bootmgr/bootflow/boot_flow.h"
#include "bootmgr/steps/steps.h"
#include "common/pool.h"
#include "tests/bootoptions/option_bytes.h"

namespace {

using namespace option_test;

// Each test fills the global boot option list, sets "BootNext", runs ResolveLegacyBootNext and
// then SetLegacyBootNext, and reads the variable back. The first step marks legacy entries whose
// BBS type is one of the device kinds and notes the type of the entry that "BootNext" names; the
// second puts the number of the last UEFI option of that kind into the variable. What the first
// step notes lives outside the option list, so the order of the two calls matters and dropping the
// options does not clear it. DeviceKindOf, which sorts UEFI options into kinds, has a table test
// of its own.
class LegacyBootNextTest : public PlatformTest {
 protected:
  LegacyBootNextTest() { ResetLegacyBootNext(); }

  BootOption* Add(uint16_t number, const Bytes& paths) {
    BootOption* o = NewBootOption();
    o->OptionNumber = number;
    // An empty path leaves the list pointer and length as NewBootOption set them. Other paths are
    // copied to pool, because callers pass temporaries that end with the statement while the
    // record stays in the list.
    if (!paths.empty()) {
      o->FilePathList = static_cast<UINT8*>(DuplicatePool(EfiBootServicesData, paths.size(), paths.data()));
      o->FilePathListLength = paths.size();
    }
    return o;
  }
  void SetBootNext(uint16_t number) {
    Bytes b;
    Put16(b, number);
    PutGlobal(u"BootNext", b);
  }
  std::optional<uint16_t> BootNext() {
    const sim::Variable* v = Global(u"BootNext");
    // A missing variable and one of another size both give nullopt, which equals no option number.
    if (!v || v->data.size() != 2) return std::nullopt;
    return static_cast<uint16_t>(v->data[0] | (v->data[1] << 8));
  }
};

const Bytes kSataHdd = Path({PciRoot(0), Pci(0x17, 0), Sata(0), HardDrive(1, {1})});
const Bytes kUsbHdd1 = Path({PciRoot(0), Pci(0x14, 0), Usb(1), HardDrive(1, {2})});
const Bytes kUsbHdd2 = Path({PciRoot(0), Pci(0x14, 0), Usb(2), HardDrive(1, {3})});
const Bytes kUsbCd = Path({PciRoot(0), Pci(0x14, 0), Usb(4), CdRom()});
const Bytes kNetwork = Path({PciRoot(0), Pci(0x1C, 0), Mac(7)});

TEST_F(LegacyBootNextTest, DeviceKindsFollowTheFirstDecisiveNode) {
  Bytes instances = Path({PciRoot(0), Pci(0x17, 0)});
  // The last four bytes are the closing end node, so both inserts go in front of it: PciRoot, Pci,
  // End-Instance, HardDrive, End-Entire. The hard drive node lies behind the first end node and
  // must not count.
  instances.insert(instances.end() - 4, {0x7F, 0x01, 0x04, 0x00});
  const Bytes hdd = HardDrive(1, {1});
  instances.insert(instances.end() - 4, hdd.begin(), hdd.end());
  struct Case {
    const char* name;
    Bytes path;
    uint16_t kind;
  };
  const Case cases[] = {
      {"SATA hard drive", kSataHdd, kBbsKindHardDisk},
      {"USB hard drive", kUsbHdd1, kBbsKindUsbHardDisk},
      {"CD-ROM behind USB", kUsbCd, kBbsKindCdRom},
      {"CD-ROM", Path({PciRoot(0), CdRom()}), kBbsKindCdRom},
      {"network", kNetwork, kBbsKindNetwork},
      {"MAC decides before a later hard drive", Path({Mac(1), HardDrive(1, {1})}), kBbsKindNetwork},
      {"a file path only", Path({PciRoot(0), FileNode(u"\\x.efi")}), kNoBbsKind},
      {"the first end node ends the walk", instances, kNoBbsKind},
      {"legacy option", Path({Bbs(0x80)}), kNoBbsKind},
      {"no path", {}, kNoBbsKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceKindOf(Add(1, c.path)), c.kind);
  }
}

TEST_F(LegacyBootNextTest, ALegacyUsbHardDiskBootNextMovesToTheLastUsbHardDiskOption) {
  Add(1, kUsbHdd1);
  Add(2, kSataHdd);
  Add(3, kUsbHdd2);
  BootOption* legacy = Add(9, Path({Bbs(kBbsKindUsbHardDisk)}));
  Add(4, kNetwork);
  SetBootNext(9);
  ResolveLegacyBootNext();
  EXPECT_TRUE(legacy->FirmwareCreated);
  SetLegacyBootNext();
  // Options 1 and 3 are both USB hard disks; 3 stands later in the list and wins. The network
  // option behind it is of another kind.
  EXPECT_EQ(BootNext(), 3);
  // 7 is non-volatile, boot service and runtime access (1 + 2 + 4).
  EXPECT_EQ(Global(u"BootNext")->attributes, 7u);
}

TEST_F(LegacyBootNextTest, ABootNextOfTheWrongSizeNamesNoOption) {
  Add(1, kUsbHdd1);
  Add(9, Path({Bbs(kBbsKindUsbHardDisk)}));
  // Both values start with 9, and option 1 would match entry 9, so a step that read the number
  // despite the size would change the variable.
  for (const Bytes& value : {Bytes{9}, Bytes{9, 0, 0}}) {
    SCOPED_TRACE(value.size());
    PutGlobal(u"BootNext", value);
    ResolveLegacyBootNext();
    SetLegacyBootNext();
    EXPECT_EQ(Global(u"BootNext")->data, value) << "left as it was";
  }
}

TEST_F(LegacyBootNextTest, EachKindFindsItsOwnOptions) {
  const std::pair<uint16_t, uint16_t> kinds[] = {
      {kBbsKindHardDisk, 2}, {kBbsKindCdRom, 5}, {kBbsKindUsbHardDisk, 1}, {kBbsKindNetwork, 4}};
  for (auto [type, expected] : kinds) {
    SCOPED_TRACE(type);
    DropAllBootOptions();
    Add(1, kUsbHdd1);
    Add(2, kSataHdd);
    Add(4, kNetwork);
    Add(5, kUsbCd);
    // 0x20 is none of the expected numbers, so the final check passes only if the variable was
    // rewritten.
    Add(0x20, Path({Bbs(type)}));
    SetBootNext(0x20);
    ResolveLegacyBootNext();
    SetLegacyBootNext();
    EXPECT_EQ(BootNext(), expected);
  }
}

TEST_F(LegacyBootNextTest, OrdinaryLegacyEntriesAndMissingMatchesLeaveBootNextAlone) {
  BootOption* hdd = Add(7, Path({Bbs(0x02)}));  // an ordinary hard disk entry
  Add(1, kSataHdd);
  SetBootNext(7);
  ResolveLegacyBootNext();
  // Type 0x02 is not a device kind, although SATA option 1 is there to be found if it were treated
  // as one.
  EXPECT_FALSE(hdd->FirmwareCreated);
  SetLegacyBootNext();
  EXPECT_EQ(BootNext(), 7);

  // A device kind without a matching UEFI option: "BootNext" keeps naming the legacy entry.
  DropAllBootOptions();
  Add(8, Path({Bbs(kBbsKindNetwork)}));
  Add(1, kSataHdd);
  SetBootNext(8);
  ResolveLegacyBootNext();
  SetLegacyBootNext();
  EXPECT_EQ(BootNext(), 8);
}

TEST_F(LegacyBootNextTest, WithoutBootNextKindEntriesAreStillMarkedAndNothingIsWritten) {
  BootOption* cd = Add(3, Path({Bbs(kBbsKindCdRom)}));
  BootOption* floppy = Add(4, Path({Bbs(0x01)}));
  Add(5, {});
  // A CD-ROM option that matches entry 3 is present, so it is the absent "BootNext" that keeps the
  // second step from writing.
  Add(1, kUsbCd);
  ResolveLegacyBootNext();
  EXPECT_TRUE(cd->FirmwareCreated);
  EXPECT_FALSE(floppy->FirmwareCreated);
  SetLegacyBootNext();
  EXPECT_EQ(Global(u"BootNext"), nullptr);
}

TEST_F(LegacyBootNextTest, TheLastLegacyMatchSetsTheTypeButTheFlagStaysOnceSet) {
  // Two legacy options carry the number: a USB hard disk, then an ordinary disk. The type is
  // the later one's (0x02, no kind), the flag the earlier one's: nothing matches 0x02.
  Add(6, Path({Bbs(kBbsKindUsbHardDisk)}));
  Add(6, Path({Bbs(0x02)}));
  Add(1, kUsbHdd1);
  SetBootNext(6);
  ResolveLegacyBootNext();
  SetLegacyBootNext();
  // Had the first entry's USB type been kept, option 1 would match and "BootNext" would become 1.
  EXPECT_EQ(BootNext(), 6);
}

}  // namespace
