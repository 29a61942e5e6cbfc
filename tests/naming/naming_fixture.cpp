/*
 * Sets up a simulated platform for the naming tests and turns raw device paths into handles,
 * disks, network children and boot option records. The constructor puts the image protocols on a
 * handle, starts the utility layer with it and empties the global boot manager state; the
 * destructor undoes this in the opposite direction. Tests then add devices, wrap a handle in a
 * record and read back the name that the boot manager code gives it. Helpers that call boot
 * services directly do so inside a ModelScope.
 */
#include "tests/naming/naming_fixture.h"

#include <cstring>

namespace naming_test {
namespace {

// The protocol the naming driver binds to on the controllers the tests name.
constexpr EFI_GUID kNamedBus = {0x5E1F0001, 0x2B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// Gives the load-file protocol a callable function that loads nothing; the tests name such handles
// and do not boot them.
EFI_STATUS EFIAPI NoLoadFile(EFI_LOAD_FILE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN*, VOID*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

NamingTest::NamingTest(bool registerStrings) {
  {
    sim::ModelScope scope(platform);
    loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loadedImage_.SystemTable = platform.SystemTable();
    EFI_BOOT_SERVICES* bs = platform.BootServices();
    EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(
                  &image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loadedImage_, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID,
                  const_cast<boot_name_package::Bytes*>(&gBootNameStringsPackage), nullptr),
              EFI_SUCCESS);
  }
  // Needs the handle that the install above has just written into `image`, which is null until
  // then.
  UtilityLayerInit(image, platform.SystemTable());
  // These globals outlive a single fixture, so records or state from an earlier test would
  // otherwise show up in this one.
  gBds = BootManagerState{};
  BootOptionList = {};
  DiscoveredDeviceList = {};
  loadFile_.LoadFile = NoLoadFile;
  if (registerStrings) EXPECT_EQ(RegisterBootNameStringPackage(), EFI_SUCCESS);
}

// The records go first, while the utility layer still has its image and system table.
NamingTest::~NamingTest() {
  DropAllBootOptions();
  DropAllDiscoveredDevices();
  UtilityLayerInit(nullptr, nullptr);
}

EFI_HANDLE NamingTest::AddPathHandle(const Bytes& path) {
  // The installed protocol points at these bytes instead of copying them. Each path has its own
  // heap object, so growth of `paths_` moves only the owning pointers and the interface stays
  // valid.
  paths_.push_back(std::make_unique<Bytes>(path));
  EFI_HANDLE h = nullptr;
  sim::ModelScope scope(platform);
  EXPECT_EQ(platform.BootServices()->InstallProtocolInterface(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                              paths_.back()->data()),
            EFI_SUCCESS);
  return h;
}

NamingTest::Network NamingTest::AddNetwork(const Bytes& controllerPath, const std::vector<Bytes>& tail) {
  Network n{};
  n.controller = AddPathHandle(controllerPath);
  Bytes child = controllerPath;
  for (const Bytes& node : tail) child = WithNode(child, node);
  n.loadFile = AddPathHandle(child);
  sim::ModelScope scope(platform);
  // `n.loadFile` is already a handle here, so the protocol joins the device path on it and no new
  // handle is made.
  EXPECT_EQ(platform.BootServices()->InstallProtocolInterface(&n.loadFile, &EFI_LOAD_FILE_PROTOCOL_GUID,
                                                              EFI_NATIVE_INTERFACE, &loadFile_),
            EFI_SUCCESS);
  return n;
}

EFI_HANDLE NamingTest::AddGptDisk(const Bytes& path, bool removable) {
  storage_test::GptDisk gpt;
  gpt.parts = {{storage_test::kDataType, 64, 1023, 0x51}};
  gpt.Build();
  return storage.AddDisk(sim::storage::DiskImage::FromBytes(gpt.bytes), {.device_path = path, .removable = removable});
}

EFI_HANDLE NamingTest::PartitionOf(EFI_HANDLE disk) {
  const Bytes diskPath = PathOf(disk);
  std::vector<EFI_HANDLE> partitions;
  {
    sim::ModelScope scope(platform);
    EFI_BOOT_SERVICES* bs = platform.BootServices();
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles)))
      return nullptr;
    for (UINTN i = 0; i < count; ++i) {
      void* p = nullptr;
      bs->HandleProtocol(handles[i], &EFI_BLOCK_IO_PROTOCOL_GUID, &p);
      if (static_cast<EFI_BLOCK_IO_PROTOCOL*>(p)->Media->LogicalPartition) partitions.push_back(handles[i]);
    }
    // LocateHandleBuffer allocates the array and leaves its release to the caller.
    bs->FreePool(handles);
  }
  for (EFI_HANDLE h : partitions) {
    const Bytes path = PathOf(h);
    // The last 4 bytes of the disk path are its End node, which a child path replaces with further
    // nodes. For a 28-byte disk path the first 24 bytes must match and the child must be longer
    // than 28.
    if (path.size() > diskPath.size() && std::memcmp(path.data(), diskPath.data(), diskPath.size() - 4) == 0) return h;
  }
  return nullptr;
}

EFI_HANDLE NamingTest::UsbStickWithPartition(const std::u16string& serial, uint8_t port) {
  EFI_HANDLE stick = AddGptDisk(sim::storage::UsbDevicePath(Xhci(), {port}), true);
  storage.AddUsbIo(stick, sim::storage::UsbIoModel::MassStorage(serial));
  return stick;
}

BootOption* NamingTest::Option(EFI_HANDLE handle) {
  BootOption* o = NewBootOption();
  EXPECT_NE(o, nullptr);
  o->MatchedHandle = handle;
  o->FirmwareCreated = TRUE;
  return o;
}

std::u16string NamingTest::NameOf(BootOption* option) {
  CHAR16* old = option->Description;
  // With the field cleared, the name is built afresh, so one record can be named repeatedly. The
  // old text is freed below, and the new one stays with the record.
  option->Description = nullptr;
  const UINTN length = NameBootOption(option);
  std::u16string name = Text16(option->Description);
  EXPECT_EQ(length, name.size());
  if (old != nullptr) {
    sim::ModelScope scope(platform);
    platform.BootServices()->FreePool(old);
  }
  return name;
}

std::u16string NamingTest::Identity(const BootOption* option) {
  CHAR16 buffer[kBootNameChars];
  const UINTN length = DeviceIdentityString(option, buffer, kBootNameChars);
  std::u16string text(buffer, length);
  // Reading up to the terminator must give the same text as the returned length, which catches a
  // wrong count or an embedded null.
  EXPECT_EQ(text, std::u16string(buffer));
  return text;
}

Bytes NamingTest::PathOf(EFI_HANDLE handle) {
  sim::ModelScope scope(platform);
  void* p = nullptr;
  if (EFI_ERROR(platform.BootServices()->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p))) return {};
  return sim::storage::CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p));
}

void NamingTest::NameController(EFI_HANDLE controller, const std::u16string& name) {
  {
    sim::ModelScope scope(platform);
    // A null interface is enough: the GUID on the handle only marks the controller for Manage
    // below.
    EXPECT_EQ(platform.BootServices()->InstallProtocolInterface(&controller, &kNamedBus, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }
  EXPECT_EQ(names.Manage(controller, kNamedBus), EFI_SUCCESS);
  names.SetName(controller, nullptr, "en-US", name);
}

}  // namespace naming_test
