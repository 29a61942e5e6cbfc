// The path tests of loader options, the loader options created for the loaders of fixed volumes,
// and matched Windows options made visible again.
#include "bootmgr/discovery/discovery.h"
#include "tests/osloader/osloader_fixture.h"

namespace osloader_test {
namespace {

// One pair of device paths and the expected verdict. A nonzero aLimit caps how many bytes of `a`
// may be read, and such a case is compared in one direction only.
struct SamePathCase {
  const char* name;
  Bytes a, b;
  size_t aLimit;  // 0: the whole path
  bool same;
};

// The reference is the short form of partition 1 with the Windows loader, and most of the rows
// differ from it in one detail. A match needs a complete hard-drive node with equal number, start
// and signature, directly followed by a file node whose whole name is equal apart from case.
TEST_F(OsLoaderTest, SameLoaderOnPartitionWantsTheSameHardDriveNodeAndTheFileNameInAnyCase) {
  const Bytes sig1(16, 0x11), sig2(16, 0x22);
  const Bytes shortForm = Path({HardDrive(1, sig1), FileNode(kWindows)});
  const Bytes prefix = Path({PciRoot(0), Pci(0x17, 0), Sata(0), HardDrive(1, sig1), FileNode(kWindows)});
  // The limit of 42 + 8 = 50 bytes covers the 42-byte hard-drive node and then ends inside the
  // file node, after its 4-byte header and two UTF-16 characters. The short hard-drive node has 4
  // + 20 = 24 bytes, so two identical paths still do not match.
  const SamePathCase cases[] = {
      {"same short form", shortForm, shortForm, 0, true},
      {"full path against short form", prefix, shortForm, 0, true},
      {"file name in upper case", shortForm, Path({HardDrive(1, sig1), FileNode(u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI")}),
       0, true},
      {"other file", shortForm, Path({HardDrive(1, sig1), FileNode(kUbuntuShim)}), 0, false},
      {"longer file name", shortForm, Path({HardDrive(1, sig1), FileNode(kWindows + u"x")}), 0, false},
      {"other partition number", shortForm, Path({HardDrive(2, sig1), FileNode(kWindows)}), 0, false},
      {"other signature", shortForm, Path({HardDrive(1, sig2), FileNode(kWindows)}), 0, false},
      {"other partition start", shortForm, Path({HardDrive(1, sig1, 0x900), FileNode(kWindows)}), 0, false},
      {"no file after the hard-drive node", shortForm, Path({HardDrive(1, sig1), Usb(1), FileNode(kWindows)}), 0, false},
      {"no hard-drive node", Path({FileNode(kWindows)}), Path({FileNode(kWindows)}), 0, false},
      // The file node lies past what may be read of the first path.
      {"file node beyond the limit", shortForm, shortForm, 42 + 8, false},
      // A hard-drive node cut short is no hard-drive node.
      {"short hard-drive node", Path({Node(4, 1, Bytes(20, 0)), FileNode(kWindows)}),
       Path({Node(4, 1, Bytes(20, 0)), FileNode(kWindows)}), 0, false},
  };
  for (const SamePathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t limit = c.aLimit != 0 ? c.aLimit : c.a.size();
    EXPECT_EQ(SameLoaderOnPartition(c.a.data(), limit, c.b.data(), c.b.size()), c.same);
    // The verdict must not depend on which path comes first. A limited case is not swapped,
    // because the limit belongs to `a`: read in full, its two identical paths would match.
    if (c.aLimit == 0) EXPECT_EQ(SameLoaderOnPartition(c.b.data(), c.b.size(), c.a.data(), c.a.size()), c.same);
  }
}

// This lookup is looser than SameLoaderOnPartition: there another partition start makes two paths
// differ, here start and size are ignored. Number, signature type and signature must all agree,
// and a path that fits no partition gives null.
TEST_F(OsLoaderTest, FindPartitionHandleComparesNumberSignatureTypeAndSignatureOnly) {
  AddMultiDisk();
  sim::DriverScope driver(platform);
  const Bytes esp = ShortForm(multiEsp, kWindows);
  EXPECT_EQ(FindPartitionHandle(esp.data(), esp.size()), multiEsp);
  // The partition's bounds do not take part.
  const Bytes moved = Path({HardDrive(2, kMultiDataSignature, 1, 2), FileNode(kWindows)});
  EXPECT_EQ(FindPartitionHandle(moved.data(), moved.size()), multiData);
  // The hard-drive node is also found when the hardware nodes of a full path stand in front of it.
  const Bytes full = FullPath(multiData, kFedoraShim);
  EXPECT_EQ(FindPartitionHandle(full.data(), full.size()), multiData);
  // The signature is that of the data partition, but its number is 2, so a matching signature
  // alone does not find it.
  const Bytes wrongNumber = Path({HardDrive(1, kMultiDataSignature), FileNode(kWindows)});
  EXPECT_EQ(FindPartitionHandle(wrongNumber.data(), wrongNumber.size()), nullptr);
  // Number and signature fit the data partition; only the last argument, the signature type, is
  // different, and that is enough for null.
  const Bytes otherSignatureType = Path({HardDrive(2, kMultiDataSignature, 0x800, 0x1000, 1), FileNode(kWindows)});
  EXPECT_EQ(FindPartitionHandle(otherSignatureType.data(), otherSignatureType.size()), nullptr);
  // The partition format does not take part either: an MBR-format node with the GPT partition's
  // number, signature type and signature still finds it.
  Bytes mbrFormatNode = HardDrive(2, kMultiDataSignature);
  // The format byte follows the 4-byte node header, the partition number (4), start (8), size (8)
  // and signature (16), so it is byte 40. The signature type in byte 41 keeps its value.
  mbrFormatNode[4 + 4 + 8 + 8 + 16] = MBR_TYPE_PCAT;
  const Bytes mbrFormat = Path({mbrFormatNode, FileNode(kWindows)});
  EXPECT_EQ(FindPartitionHandle(mbrFormat.data(), mbrFormat.size()), multiData);
  const Bytes none = Path({FileNode(kWindows)});
  EXPECT_EQ(FindPartitionHandle(none.data(), none.size()), nullptr);
}

TEST_F(OsLoaderTest, LoaderOptionsAreKnownByTheirExactNameAndAPartitionWithAFile) {
  const Bytes shortForm = Path({HardDrive(1, Bytes(16, 1)), FileNode(kWindows)});
  // Only the first path of the list counts. With `Usb(1)` and its End node in front, or a bare End
  // node, the loader path becomes a second path and the option is not taken for a loader, although
  // its name fits.
  struct Case {
    const char* name;
    std::u16string description;
    Bytes paths;
    bool loader;
  } cases[] = {
      {"Windows", u"Windows Boot Manager", shortForm, true},
      {"name of another case", u"windows boot manager", shortForm, false},
      {"name with a blank", u"Windows Boot Manager ", shortForm, false},
      {"no file node", u"Windows Boot Manager", Path({HardDrive(1, Bytes(16, 1))}), false},
      {"no hard-drive node", u"Windows Boot Manager", Path({FileNode(kWindows)}), false},
      {"only in a second path", u"ubuntu", Concat(Path({Usb(1)}), shortForm), false},
      {"End node first", u"ubuntu", Concat(End(), shortForm), false},
      {"default loader", u"UEFI OS", shortForm, true},
      {"alternative shim loader", u"openSUSE", shortForm, true},
      {"preferred shim loader", u"sles12-secureboot", shortForm, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootOption* o = Named(c.description, c.paths);
    EXPECT_EQ(IsOperatingSystemLoaderOption(o), c.loader);
    DropBootOption(o);
  }

  // Every pair of the tables makes a loader option, the shim rows' alternatives included.
  std::vector<OsLoaderPair> pairs(std::begin(OsLoaderTable), std::end(OsLoaderTable));
  // The default pair is not an entry of OsLoaderTable, so it is added by hand; each shim row then
  // contributes two pairs.
  pairs.push_back(DefaultLoaderPair);
  for (const ShimLoaderRow& row : ShimLoaderTable) pairs.insert(pairs.end(), {row.Preferred, row.Alternative});
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    const OsLoaderPair& pair = pairs[i];
    // Each pair's option gets the Windows loader's path, whatever file the pair itself names. The
    // checks below therefore pass on the option name and the form of the path, not on the file.
    BootOption* o = Named(reinterpret_cast<const char16_t*>(pair.OptionName), shortForm);
    EXPECT_TRUE(IsOsLoaderOption(o, pair));
    EXPECT_TRUE(IsOperatingSystemLoaderOption(o));
    DropBootOption(o);
  }
}

TEST_F(OsLoaderTest, AFixedDiskGetsOneShortFormOptionPerLoaderAndTheNextBootNoDuplicate) {
  AddMultiDisk();
  Run(DetectOsLoaders);
  // The system partition: Windows from the loader table, the preferred ubuntu shim (not its
  // grub); with loaders found, no "UEFI OS". The data partition: Fedora's preferred shim.
  ASSERT_EQ(Names(), (std::vector<std::u16string>{u"Windows Boot Manager", u"ubuntu", u"Fedora"}));
  // These pointers are used until the end of the test, so the options must stay in the list
  // through matching and the second detection.
  const std::vector<BootOption*> options = Options();
  const Bytes expected[] = {ShortForm(multiEsp, kWindows), ShortForm(multiEsp, kUbuntuShim),
                            ShortForm(multiData, kFedoraShimX64)};
  ASSERT_EQ(NewOsLoaderOptions.Count, 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A freshly detected option is marked as the firmware's own, but has neither a number nor a
    // device yet; the matching step further down sets the handle.
    EXPECT_TRUE(options[i]->FirmwareCreated);
    EXPECT_EQ(options[i]->OptionNumber, kUnnumberedOption);
    EXPECT_EQ(options[i]->MatchedHandle, nullptr);
    EXPECT_EQ(Data(options[i]->FilePathList, options[i]->FilePathListLength), expected[i]);
    // Compared by address: the list of new options records the option's own path buffer, not a
    // copy, so an entry is only meaningful while the option keeps that buffer.
    EXPECT_EQ(NewOsLoaderOptions.Lists[i], options[i]->FilePathList);
  }

  // Matching pairs each with its partition (the short form and the file on it).
  Run(DiscoverBootDevices);
  // Matching comes after discovery because it pairs the stored options with the devices found
  // there.
  Run(MatchDevicesToOptions);
  EXPECT_EQ(options[0]->MatchedHandle, multiEsp);
  EXPECT_EQ(options[1]->MatchedHandle, multiEsp);
  EXPECT_EQ(options[2]->MatchedHandle, multiData);

  // At the next boot the options are stored ones: nothing new.
  for (BootOption* o : options) o->MatchedHandle = nullptr;
  Run(DetectOsLoaders);
  EXPECT_EQ(BootOptionList.Count, 3u);
  // The count drops from 3 to 0, so it describes the latest run and does not add up over several.
  EXPECT_EQ(NewOsLoaderOptions.Count, 0u);
}

TEST_F(OsLoaderTest, OnlyTheDefaultLoaderGivesUefiOsOnAFixedDiskAndNothingOnAStick) {
  const EFI_HANDLE fixed = AddFixed(Disks().Plain, 1);
  Run(DetectOsLoaders);
  ASSERT_EQ(Names(), std::vector<std::u16string>{u"UEFI OS"});
  const EFI_HANDLE partition = PartitionsOf(fixed).at(0);
  EXPECT_EQ(Data(BootOptionList.First->FilePathList, BootOptionList.First->FilePathListLength),
            ShortForm(partition, kDefaultLoader));
  DropAllBootOptions();

  // The same disk as a stick (and a stick without a partition table) is discovery's.
  AddStick(Disks().Plain, 2);
  AddStick(loadopt_test::Disks().Stick, 4);
  Run(DetectOsLoaders);
  // The fixed disk is still attached and its option was dropped above, so detection creates it
  // again. An option for either stick would raise the count above 1.
  EXPECT_EQ(BootOptionList.Count, 1u);  // the fixed disk's again
}

TEST_F(OsLoaderTest, AnExistingOptionForTheLoaderCountsUnlessTheUserOrSystemHidIt) {
  // Whether a hidden option counts depends on who made it: a hidden one of the firmware's own
  // still stands for the loader and blocks a new option, while a hidden one from the user or
  // system does not.
  AddMultiDisk();
  struct Case {
    const char* name;
    Bytes paths;
    bool firmwareCreated;
    uint32_t attributes;
    bool windowsCreated;
  } cases[] = {
      {"the system's own, full path, upper case", FullPath(multiEsp, u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI"), false,
       LOAD_OPTION_ACTIVE, false},
      {"the system's own, hidden", ShortForm(multiEsp, kWindows), false, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, true},
      {"ours, hidden", ShortForm(multiEsp, kWindows), true, LOAD_OPTION_HIDDEN, false},
      {"another partition", ShortForm(multiData, kWindows), false, LOAD_OPTION_ACTIVE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The description "mine" shows that an existing option is recognised by its path. It also
    // keeps the count below clear, since only a newly created option can be called "Windows Boot
    // Manager".
    BootOption* existing = Named(u"mine", c.paths, c.firmwareCreated);
    existing->Attributes = c.attributes;
    Run(DetectOsLoaders);
    const std::vector<std::u16string> names = Names();
    // Detection also adds options for the disk's other loaders, so the test counts this one name
    // and not the whole list.
    EXPECT_EQ(std::count(names.begin(), names.end(), u"Windows Boot Manager"), c.windowsCreated ? 1 : 0);
    DropAllBootOptions();
  }
}

TEST_F(OsLoaderTest, CreateOsLoaderOptionComparesFullPathsOnRemovableMediaAndNeedsAPartitionOnFixedOnes) {
  const EFI_HANDLE stick = AddStick(Disks().Plain, 2);
  const EFI_HANDLE stickPartition = PartitionsOf(stick).at(0);
  {
    sim::DriverScope driver(platform);
    EXPECT_TRUE(CreateOsLoaderOption(stickPartition, DefaultLoaderPair));
  }
  ASSERT_EQ(BootOptionList.Count, 1u);
  EXPECT_EQ(Data(BootOptionList.First->FilePathList, BootOptionList.First->FilePathListLength),
            FullPath(stickPartition, kDefaultLoader));
  {
    sim::DriverScope driver(platform);
    // True means that the loader has an option, not that one was created: the second call finds
    // the full path already listed and the count stays 1.
    EXPECT_TRUE(CreateOsLoaderOption(stickPartition, DefaultLoaderPair));
    EXPECT_EQ(BootOptionList.Count, 1u);
    // A short form does not stand for the full path of removable media.
    DropAllBootOptions();
    Named(u"short", ShortForm(stickPartition, kDefaultLoader));
    EXPECT_TRUE(CreateOsLoaderOption(stickPartition, DefaultLoaderPair));
    EXPECT_EQ(BootOptionList.Count, 2u);
  }
  DropAllBootOptions();
  ReleaseNewOsLoaderOptions();

  // A fixed volume without a partition (a FAT file system on the whole disk) has no short form.
  const EFI_HANDLE whole = AddFixed(loadopt_test::Disks().Stick, 3);
  sim::DriverScope driver(platform);
  // Without a partition there is no hard-drive node to build a short form from, so the call
  // reports false and leaves no half-made option behind.
  EXPECT_FALSE(CreateOsLoaderOption(whole, DefaultLoaderPair));
  EXPECT_EQ(BootOptionList.Count, 0u);
}

TEST_F(OsLoaderTest, DetectionSurvivesAnExhaustedPool) {
  AddMultiDisk();
  // Each round moves the failing allocation one further, so the failure reaches detection at a
  // different stage. How many options result is left open; only those in the list are checked.
  for (unsigned k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    platform.Faults().FailPoolAllocation(k);
    Run(DetectOsLoaders);
    // Cleared before the checks and the cleanup, so that the injected failure is confined to the
    // detection run.
    platform.Faults().Clear();
    // Whatever was made is whole: named, with a short form.
    for (BootOption* o : Options()) {
      EXPECT_NE(o->Description, nullptr);
      // 42 + 4 is a hard-drive node and an End node alone; anything longer has room for the file
      // node. The assertion also guards the reads below, which need at least four bytes at both
      // ends.
      ASSERT_GT(o->FilePathListLength, 42u + 4);
      // Type 4, subtype 1 and the little-endian length 42: the header of a complete hard-drive
      // node.
      EXPECT_EQ(Data(o->FilePathList, 4), (Bytes{4, 1, 42, 0}));
      EXPECT_EQ(Data(o->FilePathList + o->FilePathListLength - 4, 4), End());
    }
    DropAllBootOptions();
    ReleaseNewOsLoaderOptions();
  }
}

// A hidden option changes only if it is matched and its first path starts with the hard-drive
// node, directly followed by the file name in exactly this upper case. The attributes are then
// replaced as a whole: 0x10B becomes LOAD_OPTION_ACTIVE, so reconnect and category go together
// with the hidden bit.
TEST_F(OsLoaderTest, MatchedHiddenWindowsOptionsWithTheUpperCasePathBecomeActiveOnly) {
  const Bytes hd = HardDrive(1, Bytes(16, 1));
  const std::u16string upper = u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI";
  BBS_TABLE entry = {};
  struct Case {
    const char* name;
    Bytes paths;
    bool matched;
    BBS_TABLE* legacy;
    uint32_t after;
  } cases[] = {
      {"matched, upper case", Path({hd, FileNode(upper)}), true, nullptr, LOAD_OPTION_ACTIVE},
      {"matched through a legacy entry", Path({hd, FileNode(upper)}), false, &entry, LOAD_OPTION_ACTIVE},
      {"mixed case", Path({hd, FileNode(kWindows)}), true, nullptr, 0x10B},
      {"not matched", Path({hd, FileNode(upper)}), false, nullptr, 0x10B},
      {"not at the start", Path({Pci(1, 0), hd, FileNode(upper)}), true, nullptr, 0x10B},
      {"a node between", Path({hd, Usb(1), FileNode(upper)}), true, nullptr, 0x10B},
      {"legacy", Path({Bbs(2)}), true, nullptr, 0x10B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootOption* o = Named(u"Windows Boot Manager", c.paths);
    o->Attributes = 0x10B;  // active, reconnect, hidden, application category
    if (c.matched) o->MatchedHandle = reinterpret_cast<EFI_HANDLE>(1);
    // Either field makes an option matched: the second case leaves MatchedHandle unset and has
    // only the legacy entry.
    o->LegacyEntry = c.legacy;
    Run(MarkWindowsBootManager);
    EXPECT_EQ(o->Attributes, c.after);
    // Visible ones are left as they are.
    o->Attributes = LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT;
    Run(MarkWindowsBootManager);
    // The reconnect bit survives even in the cases whose path and match would qualify, because the
    // step rewrites hidden options only.
    EXPECT_EQ(o->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT);
    DropBootOption(o);
  }
}

}  // namespace
}  // namespace osloader_test
