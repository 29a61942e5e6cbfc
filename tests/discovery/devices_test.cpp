// Collecting, filtering and dropping devices; the options created for new removable devices;
// the built-in shell's option with and without Secure Boot.
#include "bootmgr/bootoptions/load_option.h"
#include "bootmgr/steps/shell_load_file.h"
#include "sim/services/firmware_volume.h"
#include "tests/discovery/discovery_fixture.h"

namespace discovery_test {
namespace {

// A legacy BIOS whose GetBbsInfo hands out `table`.
struct FakeLegacyBios {
  EFI_LEGACY_BIOS_PROTOCOL protocol{};
  std::vector<BBS_TABLE> table;
  static EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL* This, UINT16* hddCount, HDD_INFO** hddInfo,
                                      UINT16* bbsCount, BBS_TABLE** bbsTable) {
    auto* self = reinterpret_cast<FakeLegacyBios*>(This);
    *hddCount = 0;
    *hddInfo = nullptr;
    *bbsCount = static_cast<UINT16>(self->table.size());
    *bbsTable = self->table.data();
    return EFI_SUCCESS;
  }
};

TEST_F(DiscoveryTest, DiscoveryListsLoadFileHandlesThenFileSystemsThenTheBbsEntriesInUse) {
  AddTestDisks();
  const Network net = AddNetwork(Path({PciRoot(0), Pci(0x19, 0), Mac(1)}), {Ipv4()});
  FakeLegacyBios bios;
  bios.protocol.GetBbsInfo = FakeLegacyBios::GetBbsInfo;
  bios.table.resize(3);
  bios.table[0].BootPriority = 0;
  bios.table[0].IBV1 = 0x89ABCDEF;
  bios.table[0].IBV2 = 0x01234567;
  bios.table[1].BootPriority = BBS_IGNORE_ENTRY;
  bios.table[2].BootPriority = BBS_UNPRIORITIZED_ENTRY;
  bios.table[2].IBV1 = 0x10;
  {
    sim::ModelScope scope(platform);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(platform.BootServices()->InstallProtocolInterface(&h, &EFI_LEGACY_BIOS_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &bios.protocol),
              EFI_SUCCESS);
  }
  Run(DiscoverBootDevices);

  std::vector<EFI_HANDLE> handles = Devices();
  ASSERT_EQ(handles.size(), 6u);  // the NIC's load file, the ESP, the data partition, the stick, two BBS entries
  EXPECT_EQ(handles[0], net.loadFile);
  const std::vector<EFI_HANDLE> fileSystems(handles.begin() + 1, handles.begin() + 4);
  EXPECT_NE(std::find(fileSystems.begin(), fileSystems.end(), stick), fileSystems.end());
  EXPECT_NE(std::find(fileSystems.begin(), fileSystems.end(), esp), fileSystems.end());
  const DiscoveredDevice* legacy = DiscoveredDeviceList.Last->Prev;
  EXPECT_EQ(reinterpret_cast<uint64_t>(legacy->Handle), 0x0123456789ABCDEFull);
  EXPECT_EQ(legacy->LegacyIndex, 0);
  EXPECT_EQ(legacy->LegacyEntry, &bios.table[0]);
  EXPECT_EQ(DiscoveredDeviceList.Last->LegacyIndex, 2);
  EXPECT_EQ(reinterpret_cast<uint64_t>(DiscoveredDeviceList.Last->Handle), 0x10u);
  for (const DiscoveredDevice* d = DiscoveredDeviceList.First; d != legacy; d = d->Next) {
    EXPECT_EQ(d->LegacyIndex, kNoLegacyIndex);
    EXPECT_EQ(d->LegacyEntry, nullptr);
  }

  // With every filter on, the IPv4 load file and the stick go; the BBS entries, whose handles
  // name no handle of the database, have no device path and stay.
  gBds.DfciDeviceMenuConfig[0][2] = gBds.DfciDeviceMenuConfig[1][12] = gBds.DfciDeviceMenuConfig[2][2] = 0;
  Run(FilterBootDevices);
  handles = Devices();
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(std::find(handles.begin(), handles.end(), stick), handles.end());
  EXPECT_EQ(std::find(handles.begin(), handles.end(), net.loadFile), handles.end());
  EXPECT_EQ(DiscoveredDeviceList.Last->LegacyIndex, 2);
  EXPECT_EQ(DiscoveredDeviceList.Last->Prev->LegacyIndex, 0);
}

struct FilterCase {
  const char* name;
  uint8_t usb, network, sd;  // the three switches
  std::vector<bool> kept;    // per device of the test, in order
};

TEST_F(DiscoveryTest, FiltersDropDevicesByTheirLastMessagingNodeWhenTheirSwitchIsZero) {
  const Bytes root = Path({PciRoot(0), Pci(0x14, 0)});
  const std::vector<Bytes> paths = {
      WithNode(root, Usb(1)),                                          // USB
      WithNode(WithNode(root, Usb(1)), Scsi()),                        // SCSI behind USB
      WithNode(WithNode(root, Mac(1)), Ipv4()),                        // IPv4
      WithNode(WithNode(root, Mac(1)), Ipv6()),                        // IPv6
      WithNode(WithNode(WithNode(root, Mac(1)), Ipv4()), Node(3, 0x13, Bytes(14, 0))),  // iSCSI
      WithNode(WithNode(WithNode(root, Mac(1)), Ipv4()), Uri()),       // URI
      WithNode(root, Node(3, 0x1A, {0})),                              // SD
      WithNode(root, Sata(0)),                                         // SATA
      WithNode(root, Mac(1)),                                          // MAC
  };
  std::vector<EFI_HANDLE> handles;
  for (const Bytes& p : paths) handles.push_back(AddPathHandle(p));
  const FilterCase cases[] = {
      {"no filter", 1, 1, 1, {true, true, true, true, true, true, true, true, true}},
      // The variable's byte 2 stands in the first and the third copy.
      {"USB byte 0", 0, 1, 0, {false, true, true, true, true, true, false, true, true}},
      {"only the USB copy 0", 0, 1, 1, {false, true, true, true, true, true, true, true, true}},
      {"network byte 0", 1, 0, 1, {true, true, false, false, false, false, true, true, true}},
      {"only the SD copy 0", 1, 1, 0, {true, true, true, true, true, true, false, true, true}},
      {"all 0", 0, 0, 0, {false, true, false, false, false, false, false, true, true}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    gBds.DfciDeviceMenuConfig[0][2] = c.usb;
    gBds.DfciDeviceMenuConfig[1][12] = c.network;
    gBds.DfciDeviceMenuConfig[2][2] = c.sd;
    for (EFI_HANDLE h : handles) NewDiscoveredDevice(h, kNoLegacyIndex, nullptr);
    // A device whose handle has no device path is always kept.
    NewDiscoveredDevice(nullptr, kNoLegacyIndex, nullptr);
    Run(FilterBootDevices);
    std::vector<EFI_HANDLE> expected;
    for (size_t i = 0; i < handles.size(); ++i)
      if (c.kept[i]) expected.push_back(handles[i]);
    expected.push_back(nullptr);
    EXPECT_EQ(Devices(), expected);
    DropAllDiscoveredDevices();
  }
}

TEST_F(DiscoveryTest, UnmatchedFixedDisksAreDroppedAndRemovableOnesGetANamedOptionWithTheirIdentity) {
  AddTestDisks();
  const Network net = AddNetwork(Path({PciRoot(0), Pci(0x19, 0), Mac(1)}), {Ipv4()});
  BBS_TABLE entry = {};
  Run(DiscoverBootDevices);
  NewDiscoveredDevice(nullptr, 0, &entry);
  Run(DropUnmatchedFixedDisks);
  EXPECT_EQ(Devices(), (std::vector<EFI_HANDLE>{net.loadFile, stick, nullptr}));

  Run(CreateOptionsForNewDevices);
  EXPECT_EQ(DiscoveredDeviceList.Count, 0u);
  ASSERT_EQ(BootOptionList.Count, 3u);
  const std::vector<BootOption*> options = Options();
  for (BootOption* o : options) {
    EXPECT_TRUE(o->FirmwareCreated);
    EXPECT_EQ(o->OptionNumber, kUnnumberedOption);
  }
  EXPECT_EQ(options[0]->MatchedHandle, net.loadFile);
  BootOption* stickOption = options[1];
  EXPECT_EQ(stickOption->MatchedHandle, stick);
  // The stick has no partition table: no hard-drive node, no partition suffix.
  EXPECT_EQ(Text16(stickOption->Description), u"UEFI: USB");
  EXPECT_EQ(Data(stickOption->FilePathList, stickOption->FilePathListLength),
            Concat(PathOf(stick), IdentityPath(u"STICK-7")));
  // The legacy device without a handle: named, but with no path to store.
  EXPECT_EQ(options[2]->LegacyEntry, &entry);
  EXPECT_EQ(options[2]->LegacyIndex, 0);
  EXPECT_EQ(Text16(options[2]->Description), u"Unknown Device");
  EXPECT_EQ(options[2]->FilePathList, nullptr);
  EXPECT_EQ(options[2]->FilePathListLength, 0u);

  // At the next boot the stick's new option matches the stick again, with both its paths.
  for (BootOption* o : options) o->MatchedHandle = nullptr, o->LegacyEntry = nullptr;
  EXPECT_TRUE(Matches(stickOption, stick));
  EXPECT_FALSE(Matches(stickOption, esp));
}

// The shell's firmware file in a volume recorded at End of DXE, and a handle with the shell's
// device path and load file.
class ShellTest : public DiscoveryTest {
 protected:
  ShellTest() {
    fv.AddFile(kBuiltInShellFileGuid, EFI_FV_FILETYPE_APPLICATION, {sim::Pe32Section(Bytes(2000, 0x5E))});
    fvHandle = fv.Install();
    gBds.FirmwareVolumeHandleCount = 1;
    gBds.FirmwareVolumeHandles = &fvHandle;
    shellHandle = AddPathHandle(Path({ShellNode()}));
    loadFile.LoadFile = BuiltInShellLoadFile;
    sim::ModelScope scope(platform);
    EXPECT_EQ(platform.BootServices()->InstallProtocolInterface(&shellHandle, &EFI_LOAD_FILE_PROTOCOL_GUID,
                                                                EFI_NATIVE_INTERFACE, &loadFile),
              EFI_SUCCESS);
  }
  ~ShellTest() override { gBds.FirmwareVolumeHandleCount = 0; }

  sim::FirmwareVolume fv{platform};
  EFI_HANDLE fvHandle = nullptr;
  EFI_HANDLE shellHandle = nullptr;
  EFI_LOAD_FILE_PROTOCOL loadFile{};
};

TEST_F(ShellTest, WithoutSecureBootTheShellGetsAnOptionThatIsMatchedLikeAnyOther) {
  Run(AddBuiltInApplicationOption);
  ASSERT_EQ(BootOptionList.Count, 1u);
  BootOption* shell = BootOptionList.First;
  EXPECT_TRUE(shell->FirmwareCreated);
  EXPECT_EQ(shell->MatchedHandle, nullptr);
  EXPECT_EQ(Text16(shell->Description), u"UEFI: Built-in EFI Shell");
  ASSERT_GE(shell->FilePathListLength, 24u);
  EXPECT_EQ(Data(shell->FilePathList, 24), Path({ShellNode()}));

  // Present already: no second one.
  Run(AddBuiltInApplicationOption);
  EXPECT_EQ(BootOptionList.Count, 1u);

  Run(DiscoverBootDevices);
  Run(MatchDevicesToOptions);
  EXPECT_EQ(shell->MatchedHandle, shellHandle);
  EXPECT_EQ(DiscoveredDeviceList.Count, 0u);
  // Secure Boot is off: the option stays.
  Run(RemoveBuiltInOptionUnderSecureBoot);
  EXPECT_EQ(BootOptionList.Count, 1u);
}

TEST_F(ShellTest, NoOptionWithoutTheShellImageOrUnderSecureBoot) {
  gBds.FirmwareVolumeHandleCount = 0;
  Run(AddBuiltInApplicationOption);
  EXPECT_EQ(BootOptionList.Count, 0u);
  gBds.FirmwareVolumeHandleCount = 1;
  SecureBoot(1);
  // The state read above stays for the boot; a fresh boot reads the variable again.
  Run(AddBuiltInApplicationOption);
  EXPECT_EQ(BootOptionList.Count, 1u);
  DropAllBootOptions();
  ResetSecureBootState();
  Run(AddBuiltInApplicationOption);
  EXPECT_EQ(BootOptionList.Count, 0u);
}

TEST_F(ShellTest, UnderSecureBootTheFirstShellOptionIsErasedWithItsVariable) {
  SetGlobal(u"Boot0003", LoadOption(LOAD_OPTION_ACTIVE, u"shell", Path({ShellNode()}), Signed(0x4F420000)));
  SetGlobal(u"Boot0004", LoadOption(LOAD_OPTION_ACTIVE, u"shell too", Path({ShellNode()})));
  BootOption* other = Stored(Path({FileNode(u"\\x.efi")}), false, 2);
  Stored(Path({ShellNode()}), true, 3);
  BootOption* second = Stored(Path({ShellNode()}), false, 4);
  SecureBoot(1);
  Run(RemoveBuiltInOptionUnderSecureBoot);
  EXPECT_EQ(Options(), (std::vector<BootOption*>{other, second}));
  EXPECT_FALSE(HasGlobal(u"Boot0003"));
  EXPECT_TRUE(HasGlobal(u"Boot0004"));
}

// A group member's list is not checked when it is decoded: a shell vendor node followed by a
// node cut to its header is no shell path, and nothing past the list is read to find that out.
TEST_F(ShellTest, AShellNodeFollowedByACutNodeIsNotTakenForTheShell) {
  Bytes cut = ShellNode();
  cut.insert(cut.end(), {4, 6, 20, 0});
  BootOption* option = Stored(cut, true, 5);
  SecureBoot(1);
  Run(RemoveBuiltInOptionUnderSecureBoot);
  EXPECT_EQ(Options(), (std::vector<BootOption*>{option}));
}

}  // namespace
}  // namespace discovery_test

namespace discovery_test {
namespace {

class PipelineTest : public DiscoveryTest {
 protected:
  // The steps of discovery in their boot order, as the step table runs them.
  void RunDiscovery() {
    for (EFI_STATUS (*step)() : {InitBootOptionLists, LoadBootOrder, StripMissingDeviceMarker, DiscoverBootDevices,
                                 FilterBootDevices, AddBuiltInApplicationOption, MatchDevicesToOptions,
                                 DropUnmatchedFixedDisks, CreateOptionsForNewDevices,
                                 RemoveBuiltInOptionUnderSecureBoot, RemoveStaleOptions})
      Run(step);
  }
  // What the write-back would store: every record under its number.
  void SaveList() {
    for (BootOption* o : Options()) {
      if (o->OptionNumber == kUnnumberedOption) continue;
      void* data = nullptr;
      UINTN size = 0;
      {
        sim::DriverScope driver(platform);
        ASSERT_EQ(EncodeLoadOption(o, &data, &size, nullptr), EFI_SUCCESS);
      }
      const std::u16string n = u"Boot000" + std::u16string(1, char16_t(u'0' + o->OptionNumber));  // 1 to 9
      SetGlobal(n, Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size));
      sim::ModelScope scope(platform);
      platform.BootServices()->FreePool(data);
    }
  }
};

TEST_F(PipelineTest, AUsersOptionForAnUnpluggedStickIsHiddenAndComesBackWithTheStick) {
  const Bytes stickPath = sim::storage::UsbDevicePath(sim::storage::PciPath({{0x14, 0}}), {3});
  BootOrder({1, 2});
  SetGlobal(u"Boot0001", LoadOption(LOAD_OPTION_ACTIVE, u"my stick", stickPath));
  SetGlobal(u"Boot0002", LoadOption(LOAD_OPTION_ACTIVE, u"UEFI: USB", Concat(stickPath, IdentityPath(u"STICK-7")),
                                    Signed(0x4F420000)));
  // First boot: only the SATA disk is there.
  gpt = storage.AddDisk(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Gpt, {.read_only = true}),
                        {.device_path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0)});
  RunDiscovery();
  ASSERT_EQ(BootOptionList.Count, 1u);
  BootOption* mine = BootOptionList.First;
  EXPECT_EQ(mine->OptionNumber, 1);
  EXPECT_EQ(mine->Attributes, LOAD_OPTION_ACTIVE | LOAD_OPTION_HIDDEN);
  EXPECT_EQ(Data(mine->FilePathList, mine->FilePathListLength), Concat(MarkerPath(), stickPath));
  EXPECT_FALSE(HasGlobal(u"Boot0002"));
  EXPECT_EQ(DiscoveredDeviceList.Count, 0u);
  BootOrder({1});
  SaveList();

  // Next boot, with the stick plugged in.
  stick = storage.AddUsbStick(sim::storage::DiskImage::OpenFile(loadopt_test::Disks().Stick, {.read_only = true}),
                              sim::storage::PciPath({{0x14, 0}}), {3});
  storage.AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(u"STICK-7"));
  RunDiscovery();
  ASSERT_EQ(BootOptionList.Count, 1u);
  mine = BootOptionList.First;
  EXPECT_EQ(mine->Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(Data(mine->FilePathList, mine->FilePathListLength), stickPath);
  EXPECT_EQ(mine->MatchedHandle, stick);
  // The stick is the user's option's now: no option of ours is made for it.
  EXPECT_EQ(DiscoveredDeviceList.Count, 0u);

  // Without the user's option, the stick gets one of ours, named and with its identity.
  SetGlobal(u"BootOrder", {});
  RunDiscovery();
  ASSERT_EQ(BootOptionList.Count, 1u);
  BootOption* ours = BootOptionList.First;
  EXPECT_TRUE(ours->FirmwareCreated);
  EXPECT_EQ(ours->MatchedHandle, stick);
  EXPECT_EQ(Text16(ours->Description), u"UEFI: USB");
  EXPECT_EQ(Data(ours->FilePathList, ours->FilePathListLength), Concat(PathOf(stick), IdentityPath(u"STICK-7")));
}

}  // namespace
}  // namespace discovery_test
