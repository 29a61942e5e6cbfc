// Tidying the stored loader options before they are loaded: firmware-made duplicates and options
// of vanished GPT partitions, the distribution loader switch, Windows first on resume from
// hibernation, and what "BootOrder" becomes.
#include "common/variables.h"
#include "tests/osloader/osloader_fixture.h"

namespace osloader_test {
namespace {

Bytes Utf16(const std::u16string& text) { return Description(text); }

class StoredLoaders : public OsLoaderTest {
 protected:
  StoredLoaders() { AddMultiDisk(); }
  void Set(uint16_t number, const Bytes& data) {
    char16_t name[9];
    for (int i = 0; i < 4; ++i) name[4 + i] = u"0123456789ABCDEF"[(number >> (12 - 4 * i)) & 0xF];
    name[0] = u'B', name[1] = u'o', name[2] = u'o', name[3] = u't', name[8] = 0;
    SetGlobal(name, data);
  }
  std::optional<Bytes> Get(uint16_t number) {
    char16_t name[9];
    for (int i = 0; i < 4; ++i) name[4 + i] = u"0123456789ABCDEF"[(number >> (12 - 4 * i)) & 0xF];
    name[0] = u'B', name[1] = u'o', name[2] = u'o', name[3] = u't', name[8] = 0;
    return Global(name);
  }
  Bytes WindowsOn(EFI_HANDLE partition, const Bytes& optional = {}, uint32_t attributes = LOAD_OPTION_ACTIVE,
                  const std::u16string& file = kWindows) {
    return LoadOption(attributes, u"Windows Boot Manager", ShortForm(partition, file), optional);
  }
  // A GPT partition that no disk has.
  static Bytes GonePartition(uint8_t format = 2) {
    Bytes hd = HardDrive(1, Bytes(16, 0x77));
    hd[4 + 4 + 8 + 8 + 16] = format;
    return Path({hd, FileNode(kWindows)});
  }
};

TEST_F(StoredLoaders, FirmwareMadeDuplicatesAndOptionsOfGoneGptPartitionsAreDeletedBeforeLoading) {
  Set(0x1, WindowsOn(multiEsp));                                                    // the system's own
  Set(0x2, WindowsOn(multiEsp, Ours(), LOAD_OPTION_ACTIVE, u"\\EFI\\MICROSOFT\\BOOT\\BOOTMGFW.EFI"));  // our twin
  Set(0x3, WindowsOn(multiEsp, Utf16(u"\\fwupdx64.efi")));                         // the system's update loader
  Set(0x4, LoadOption(LOAD_OPTION_ACTIVE, u"gone", GonePartition(), Ours()));       // ours, GPT, gone
  Set(0x5, LoadOption(LOAD_OPTION_ACTIVE, u"gone mbr", GonePartition(1), Ours()));  // ours, MBR, gone
  Set(0x6, LoadOption(LOAD_OPTION_ACTIVE, u"gone user", GonePartition()));          // the user's, gone
  Set(0x7, WindowsOn(multiEsp, Ours(), LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN));   // our twin, hidden
  Bytes bad = WindowsOn(multiEsp);
  bad[4] = 0xFF;  // the file path list runs past the variable
  Set(0x8, bad);
  SetGlobal(u"Boot000a", WindowsOn(multiEsp, Ours()));  // readable under its lower-case name only
  BootOrder({1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 2});

  Run(RemoveDuplicateDiskOptions);
  EXPECT_TRUE(Get(1).has_value());
  EXPECT_FALSE(Get(2).has_value());
  EXPECT_TRUE(Get(3).has_value());  // the system's update loader option is another option
  EXPECT_FALSE(Get(4).has_value());
  EXPECT_TRUE(Get(5).has_value());
  EXPECT_TRUE(Get(6).has_value());
  EXPECT_TRUE(Get(7).has_value());
  EXPECT_FALSE(Get(8).has_value());
  // "BootOrder" loses what was deleted, each time it is named; what could not be read stays
  // for the loading that follows, which tries the lower-case name too.
  EXPECT_EQ(Global(u"BootOrder"), Order({1, 3, 5, 6, 7, 9, 0xA}));
  EXPECT_TRUE(HasGlobal(u"Boot000a"));
}

TEST_F(StoredLoaders, TheUpdateLoaderFlagAndHiddenOptionsKeepTwinsApart) {
  const Bytes update = Utf16(u"\\fwupdx64.efi");
  ASSERT_EQ(update.size(), 28u);
  Set(0x1, WindowsOn(multiEsp, update));                          // the system's update loader
  Set(0x2, WindowsOn(multiEsp, Concat(Ours(), Bytes{})));         // ours, no update loader
  Set(0x3, WindowsOn(multiEsp, update, LOAD_OPTION_HIDDEN));      // hidden, the system's
  BootOrder({1, 2, 3});
  Run(RemoveDuplicateDiskOptions);
  // 1 and 2 differ in the flag; 3 is hidden. Nothing goes, "BootOrder" is not written.
  EXPECT_TRUE(Get(2).has_value());
  EXPECT_EQ(Global(u"BootOrder"), Order({1, 2, 3}));

  // Our option whose data is an update loader's signature-less bytes is not ours.
  StoredOptionSummary s = {};
  Bytes ours = WindowsOn(multiEsp, Concat(Signed(0x4F470000), update));
  auto* bytes = static_cast<UINT8*>(AllocBootPool(ours.size()));
  std::memcpy(bytes, ours.data(), ours.size());
  ASSERT_TRUE(SummarizeStoredOption(9, bytes, ours.size(), &s));
  EXPECT_TRUE(s.FirmwareCreated);  // the group signature counts as ours too
  EXPECT_FALSE(s.UpdateLoader);
  EXPECT_EQ(s.Path, s.FilePathList);
  FreePool(bytes);
}

TEST_F(StoredLoaders, BehindTheMissingDeviceMarkerThePathStartsAtTheFirstHardDriveNode) {
  const Bytes real = ShortForm(multiEsp, kWindows);
  const Bytes marked = Concat(MarkerPath(), Concat(Path({Pci(1, 0)}), real));
  const Bytes option = LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"Windows Boot Manager", marked);
  auto* bytes = static_cast<UINT8*>(AllocBootPool(option.size()));
  std::memcpy(bytes, option.data(), option.size());
  StoredOptionSummary s = {};
  ASSERT_TRUE(SummarizeStoredOption(1, bytes, option.size(), &s));
  EXPECT_EQ(Data(s.Path, s.PathLimit), real);
  EXPECT_EQ(Text16(s.Description), u"Windows Boot Manager");
  FreePool(bytes);

  // Without a hard-drive node behind the marker, the list itself.
  const Bytes noDisk = LoadOption(LOAD_OPTION_ACTIVE, u"x", Concat(MarkerPath(), Path({Usb(1)})));
  bytes = static_cast<UINT8*>(AllocBootPool(noDisk.size()));
  std::memcpy(bytes, noDisk.data(), noDisk.size());
  ASSERT_TRUE(SummarizeStoredOption(1, bytes, noDisk.size(), &s));
  EXPECT_EQ(s.Path, s.FilePathList);
  FreePool(bytes);

  // Our option whose path stands behind the marker is a twin of the system's own all the same:
  // it boots the same loader on the partition that is here, and goes.
  Set(0x1, WindowsOn(multiEsp));
  Set(0x2, LoadOption(LOAD_OPTION_ACTIVE, u"Windows Boot Manager", marked, Ours()));
  BootOrder({1, 2});
  Run(RemoveDuplicateDiskOptions);
  EXPECT_FALSE(Get(2).has_value());
  EXPECT_EQ(Global(u"BootOrder"), Order({1}));
}

TEST_F(StoredLoaders, AFirstOptionOnTheSecondLoaderSwitchesToThePreferredOneWhenItIsThere) {
  const Bytes tail = {'d', 'a', 't', 'a'};
  Set(0x1, LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, u"fedora (old)",
                      Concat(ShortForm(multiData, u"\\EFI\\FEDORA\\SHIM.EFI"), Path({Usb(2)})), tail));
  // Our option for the preferred loader: once the first boots it too, it is a twin.
  Set(0x2, LoadOption(LOAD_OPTION_ACTIVE, u"Fedora", ShortForm(multiData, kFedoraShimX64), Ours()));
  BootOrder({1, 2});
  Run(RemoveDuplicateDiskOptions);
  EXPECT_EQ(Get(1), LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_FORCE_RECONNECT, u"Fedora",
                               Concat(ShortForm(multiData, kFedoraShimX64), Path({Usb(2)})), tail));
  EXPECT_FALSE(Get(2).has_value());
  EXPECT_EQ(Global(u"BootOrder"), Order({1}));
  ASSERT_NE(platform.Variables().Find(u"Boot0001", EFI_GLOBAL_VARIABLE), nullptr);
  EXPECT_EQ(platform.Variables().Find(u"Boot0001", EFI_GLOBAL_VARIABLE)->attributes, 7u);
}

TEST_F(StoredLoaders, TheSwitchNeedsTheFirstOptionTheSystemsOwnAndThePreferredFileOnItsPartition) {
  struct Case {
    const char* name;
    Bytes first;
    bool rewritten;
  } cases[] = {
      {"debian's shim is not there", LoadOption(LOAD_OPTION_ACTIVE, u"debian",
                                                ShortForm(multiEsp, u"\\EFI\\debian\\grubx64.efi")), false},
      {"fedora's shim is on the other partition", LoadOption(LOAD_OPTION_ACTIVE, u"f", ShortForm(multiEsp, kFedoraShim)),
       false},
      {"ours", LoadOption(LOAD_OPTION_ACTIVE, u"f", ShortForm(multiData, kFedoraShim), Ours()), false},
      {"the file is not the last node", LoadOption(LOAD_OPTION_ACTIVE, u"f",
                                                   Path({HardDriveOf(multiData), FileNode(kFedoraShim), Usb(1)})),
       false},
      {"ubuntu's grub", LoadOption(LOAD_OPTION_ACTIVE, u"u", ShortForm(multiEsp, kUbuntuGrub)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set(0x1, c.first);
    Set(0x2, LoadOption(LOAD_OPTION_ACTIVE, u"other", Path({Usb(3)})));
    BootOrder({1, 2});
    Run(RemoveDuplicateDiskOptions);
    EXPECT_EQ(Get(1) != c.first, c.rewritten);
    if (c.rewritten) EXPECT_EQ(Get(1), LoadOption(LOAD_OPTION_ACTIVE, u"ubuntu", ShortForm(multiEsp, kUbuntuShim)));
  }
  // A single option is never switched.
  const Bytes alone = LoadOption(LOAD_OPTION_ACTIVE, u"u", ShortForm(multiEsp, kUbuntuGrub));
  Set(0x1, alone);
  BootOrder({1});
  Run(RemoveDuplicateDiskOptions);
  EXPECT_EQ(Get(1), alone);
}

TEST_F(StoredLoaders, AFirstOptionOnThePreferredLoaderTakesTheSecondLoadersOptionAway) {
  Set(0x1, LoadOption(LOAD_OPTION_ACTIVE, u"ubuntu", ShortForm(multiEsp, kUbuntuShim)));
  Set(0x2, LoadOption(LOAD_OPTION_ACTIVE, u"ours", ShortForm(multiEsp, kUbuntuGrub), Ours()));  // ours: stays
  Set(0x3, LoadOption(LOAD_OPTION_ACTIVE, u"other disk", ShortForm(multiData, kUbuntuGrub)));   // stays
  Set(0x4, LoadOption(LOAD_OPTION_ACTIVE, u"grub", ShortForm(multiEsp, u"\\efi\\UBUNTU\\grubx64.EFI")));
  // Only the first goes; hidden, this one takes no twin of ours away either.
  Set(0x5, LoadOption(LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN, u"grub again", ShortForm(multiEsp, kUbuntuGrub)));
  BootOrder({1, 2, 3, 4, 5});
  Run(RemoveDuplicateDiskOptions);
  EXPECT_TRUE(Get(2).has_value());
  EXPECT_TRUE(Get(3).has_value());
  EXPECT_FALSE(Get(4).has_value());
  EXPECT_TRUE(Get(5).has_value());
  // Only duplicate removal rewrites "BootOrder"; loading skips the missing variable.
  EXPECT_EQ(Global(u"BootOrder"), Order({1, 2, 3, 4, 5}));
}

TEST_F(StoredLoaders, OnResumeFromHibernationWindowsGoesBeforeTheFirstOtherLoader) {
  const Bytes ubuntu = LoadOption(LOAD_OPTION_ACTIVE, u"ubuntu", ShortForm(multiEsp, kUbuntuShim));
  const Bytes stick = LoadOption(LOAD_OPTION_ACTIVE, u"stick", Path({Usb(3)}));
  Set(0x1, ubuntu);
  Set(0x2, stick);
  Set(0x3, WindowsOn(multiEsp));
  Set(0x4, LoadOption(LOAD_OPTION_ACTIVE, u"Windows Boot Manager", GonePartition()));  // its disk is gone
  BootOrder({1, 2, 3, 4});

  // Not on resume: nothing moves.
  Run(RemoveDuplicateDiskOptions);
  EXPECT_EQ(Global(u"BootOrder"), Order({1, 2, 3, 4}));

  platform.Hobs().SetBootMode(BOOT_ON_S4_RESUME);
  ResetConfigTableCaches();
  Run(RemoveDuplicateDiskOptions);
  EXPECT_EQ(Global(u"BootOrder"), Order({3, 2, 1, 4}));
  // Twice: Windows is first already and stays.
  Run(RemoveDuplicateDiskOptions);
  EXPECT_EQ(Global(u"BootOrder"), Order({3, 2, 1, 4}));
  EXPECT_EQ(Get(1), ubuntu);
}

TEST_F(StoredLoaders, NothingHappensWithoutBootOrderOrWithoutAPool) {
  Run(RemoveDuplicateDiskOptions);
  EXPECT_FALSE(HasGlobal(u"BootOrder"));

  Set(0x1, WindowsOn(multiEsp));
  Set(0x2, WindowsOn(multiEsp, Ours()));
  BootOrder({1, 2});
  // Reading "BootOrder" takes its allocations; the summaries' comes right after them.
  uint64_t summaries = platform.Faults().PoolAllocations();
  {
    sim::DriverScope driver(platform);
    void* order = nullptr;
    UINTN size = 0;
    ASSERT_EQ(ReadVariableAlloc(u"BootOrder", &EFI_GLOBAL_VARIABLE, &order, &size), EFI_SUCCESS);
    FreePool(order);
  }
  summaries = platform.Faults().PoolAllocations() - summaries + 1;
  for (uint64_t k = 1; k <= std::max<uint64_t>(4, summaries + 1); ++k) {
    SCOPED_TRACE(k);
    // Each run is a boot of its own, which starts with empty lists.
    Run(InitBootOptionLists);
    platform.Faults().FailPoolAllocation(k);
    Run(RemoveDuplicateDiskOptions);
    platform.Faults().Clear();
    if (k == summaries) {
      // Without the summaries nothing is touched: the twin and "BootOrder" stay as they were.
      EXPECT_EQ(Get(2), WindowsOn(multiEsp, Ours()));
      EXPECT_EQ(Get(1), WindowsOn(multiEsp));
      EXPECT_EQ(Global(u"BootOrder"), Order({1, 2}));
    }
    // A read that failed skips its entry: never a deletion of what it did not see.
    if (!Get(2).has_value()) {
      EXPECT_EQ(Global(u"BootOrder"), Order({1}));
      Set(0x2, WindowsOn(multiEsp, Ours()));
      BootOrder({1, 2});
    }
  }
  Run(InitBootOptionLists);
  Run(RemoveDuplicateDiskOptions);
  EXPECT_FALSE(Get(2).has_value());
}

}  // namespace
}  // namespace osloader_test
