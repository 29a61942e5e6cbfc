// The image services behind a platform's boot services: LoadImage from buffers and device
// paths, the security protocols' verdicts, StartImage/Exit with exit data, UnloadImage, and the
// protocols on the image handle.
#include "sim/loader/image_services.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/hw/hardware_model.h"
#include "sim/loader/file_bytes.h"
#include "sim/loader/host_image.h"
#include "sim/loader/pe_image.h"
#include "tests/sim_loader/fakes.h"
#include "tests/sim_loader/pe_builder.h"
#include "uefi/protocols/hii.h"

namespace sim::loader {
namespace {

using testing::FakeFileSystem;
using testing::FakeLoadFile;
using testing::FakeSecurity;
using testing::FakeSecurity2;

// Runs the image services through the boot services table of a platform built afresh for each
// test, so LoadImage, StartImage, Exit and UnloadImage are called the way firmware code calls
// them. The helpers turn bytes or a device path into an image handle, and Loaded() then shows
// whether that handle still carries an image. Test images are C++ lambdas kept in a registry under
// a name. Their bytes carry only that name, so an entry has to be registered before its image is
// loaded. Tests that need a device, a file system or a security verdict install fakes as protocols
// on the same platform.
class ImageServicesTest : public ::testing::Test {
 protected:
  ImageServicesTest() : bs_(platform_.BootServices()) {}

  void SetUp() override { Make({}); }

  // (Re)creates the image services, e.g. with a firmware volume reader.
  void Make(FirmwareVolumeReader volumes) {
    // The old services go first. With the assignment below alone, the new object would be
    // constructed on the platform while the old one was still alive, and the old one's destructor
    // would run after it.
    images_.reset();
    ImageServices::Options o;
    o.Hardware = hardware_.Ops();
    // The registry belongs to the fixture and not to the services, so test images registered
    // before a second Make() can still be loaded after it.
    o.TestImages = &registry_;
    o.FirmwareVolumes = std::move(volumes);
    images_ = std::make_unique<ImageServices>(platform_, std::move(o));
  }

  EFI_STATUS Load(const std::vector<uint8_t>& file, EFI_HANDLE* handle, const DevicePathBytes& path = {}) {
    return bs_->LoadImage(FALSE, platform_.CoreImageHandle(), const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsDevicePath(path)),
                          const_cast<uint8_t*>(file.data()), file.size(), handle);
  }
  EFI_STATUS LoadByPath(BOOLEAN bootPolicy, const DevicePathBytes& path, EFI_HANDLE* handle) {
    // A null source buffer of size 0 leaves LoadImage only the device path to find the file with;
    // Load() above is the case where the bytes are handed over.
    return bs_->LoadImage(bootPolicy, platform_.CoreImageHandle(), const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsDevicePath(path)),
                          nullptr, 0, handle);
  }
  // Yields null when the handle has no loaded image protocol, which is how the tests tell that an
  // image has been unloaded. Where a test expects a live image, it has to check for null before
  // reading fields.
  EFI_LOADED_IMAGE_PROTOCOL* Loaded(EFI_HANDLE h) {
    void* p = nullptr;
    return bs_->HandleProtocol(h, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &p) == EFI_SUCCESS
               ? static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(p)
               : nullptr;
  }
  // With a null `h` the boot service creates a handle and writes it to the local copy, which is
  // returned; with an existing handle the protocol is added to it. The handle database keeps the
  // interface pointer itself, so `iface` has to stay valid for as long as a lookup may hand it
  // out.
  EFI_HANDLE Install(const EFI_GUID& guid, void* iface, EFI_HANDLE h = nullptr) {
    EXPECT_EQ(bs_->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }
  // Registers `entry` and returns the bytes of a test image naming it.
  std::vector<uint8_t> TestImage(const std::string& name, uint16_t subsystem, TestImageEntry entry) {
    // The same bytes may be loaded more than once: each load gives its own handle, and all of them
    // run this one entry.
    registry_.Register(name, std::move(entry));
    return MakeTestImage(name, subsystem);
  }

  Platform platform_;
  EFI_BOOT_SERVICES* bs_;
  hw::HardwareModel hardware_;
  TestImageRegistry registry_;
  std::unique_ptr<ImageServices> images_;
};

// The subsystem picks the memory types: 10 gives loader code and data, 11 boot services, 12
// runtime services. This holds for PE files and test images alike, but a test image has no mapped
// code and so reports a null ImageBase.
TEST_F(ImageServicesTest, LoadedImageProtocolDescribesEachKindAndSubsystem) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint16_t subsystem;
    EFI_MEMORY_TYPE code, data;
    bool hasBase;
  };
  auto returnsSuccess = [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; };
  const Case cases[] = {
      {"PE application", testing::ReturningImage(10, 0), 10, EfiLoaderCode, EfiLoaderData, true},
      {"PE boot service driver", testing::ReturningImage(11, 0), 11, EfiBootServicesCode, EfiBootServicesData, true},
      {"PE runtime driver", testing::ReturningImage(12, 0), 12, EfiRuntimeServicesCode, EfiRuntimeServicesData, true},
      {"test OS loader", TestImage("loader", 10, returnsSuccess), 10, EfiLoaderCode, EfiLoaderData, false},
      {"test option ROM", TestImage("rom", 11, returnsSuccess), 11, EfiBootServicesCode, EfiBootServicesData, false},
  };
  // The device the image came from: a PCI function with a device path.
  const DevicePathBytes devicePath = DevicePathBuilder().PciRoot(0).Pci(2, 0).End();
  // LoadImage finds the source device by matching the start of the image's path against device
  // paths on handles. `full` begins with the two nodes installed here, so this handle becomes
  // DeviceHandle and only the file node is left over for FilePath.
  const EFI_HANDLE device = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(devicePath.data()));
  const DevicePathBytes full = DevicePathBuilder().PciRoot(0).Pci(2, 0).File(u"\\EFI\\app.efi").End();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(Load(c.file, &h, full), EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL* li = Loaded(h);
    ASSERT_NE(li, nullptr);
    EXPECT_EQ(li->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
    EXPECT_EQ(li->ParentHandle, platform_.CoreImageHandle());
    EXPECT_EQ(li->SystemTable, platform_.SystemTable());
    EXPECT_EQ(li->ImageCodeType, c.code);
    EXPECT_EQ(li->ImageDataType, c.data);
    EXPECT_EQ(li->DeviceHandle, device);
    EXPECT_EQ(DevicePathText(li->FilePath), "\\EFI\\app.efi");
    EXPECT_EQ(li->LoadOptionsSize, 0u);
    EXPECT_EQ(li->Unload, nullptr);
    EXPECT_EQ(li->ImageBase != nullptr, c.hasBase);
    if (c.hasBase) EXPECT_GT(li->ImageSize, 0u);
    void* dp = nullptr;
    ASSERT_EQ(bs_->HandleProtocol(h, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, &dp), EFI_SUCCESS);
    // Unlike FilePath, this protocol carries the whole path given to LoadImage, device nodes
    // included.
    EXPECT_EQ(CopyDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(dp)), full);
    EXPECT_EQ(images_->Find(h)->Subsystem, c.subsystem);
    // The image was never started, so it can be unloaded without an Unload function of its own.
    EXPECT_EQ(bs_->UnloadImage(h), EFI_SUCCESS);
    EXPECT_EQ(Loaded(h), nullptr);
  }
}

TEST_F(ImageServicesTest, HiiPackageListOfTheResourceSectionIsOnTheImageHandle) {
  EFI_HANDLE with = nullptr, without = nullptr;
  // The last argument decides whether the built PE has a package list among its resources; the two
  // images are otherwise the same.
  ASSERT_EQ(Load(testing::ReturningImage(11, 0, true), &with), EFI_SUCCESS);
  ASSERT_EQ(Load(testing::ReturningImage(11, 0, false), &without), EFI_SUCCESS);
  void* list = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(with, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list), EFI_SUCCESS);
  const std::vector<uint8_t> want = testing::HiiPackageListBytes(0x42, {'h', 'i'});
  // The length is asserted before the bytes are compared, so memcmp cannot run past a list that is
  // shorter than expected.
  ASSERT_EQ(static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list)->PackageLength, want.size());
  EXPECT_EQ(std::memcmp(list, want.data(), want.size()), 0);
  // The list lives in the image.
  EFI_LOADED_IMAGE_PROTOCOL* li = Loaded(with);
  EXPECT_GE(static_cast<uint8_t*>(list), static_cast<uint8_t*>(li->ImageBase));
  EXPECT_LT(static_cast<uint8_t*>(list), static_cast<uint8_t*>(li->ImageBase) + li->ImageSize);
  // Unsupported, not invalid parameter: the handle is a live image that merely lacks this
  // protocol.
  EXPECT_EQ(bs_->HandleProtocol(without, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, &list), EFI_UNSUPPORTED);
}

// The built PE code does nothing but return the given status, so residency depends on just two
// things: the subsystem and that status.
TEST_F(ImageServicesTest, RealPeCodeRunsAndItsStatusDecidesResidency) {
  EFI_HANDLE ok = nullptr, failing = nullptr, app = nullptr;
  ASSERT_EQ(Load(testing::ReturningImage(11, EFI_SUCCESS), &ok), EFI_SUCCESS);
  ASSERT_EQ(Load(testing::ReturningImage(11, EFI_DEVICE_ERROR), &failing), EFI_SUCCESS);
  ASSERT_EQ(Load(testing::ReturningImage(10, EFI_SUCCESS), &app), EFI_SUCCESS);
  EXPECT_EQ(bs_->StartImage(ok, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs_->StartImage(failing, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->StartImage(app, nullptr, nullptr), EFI_SUCCESS);
  // A driver that started stays; a failed driver and any application are unloaded.
  EXPECT_NE(Loaded(ok), nullptr);
  EXPECT_EQ(Loaded(failing), nullptr);
  EXPECT_EQ(Loaded(app), nullptr);
  // Three images were loaded; the failed driver and the application are gone, which leaves one.
  EXPECT_EQ(images_->LiveImages(), 1u);
  // Started once is started for good.
  EXPECT_EQ(bs_->StartImage(ok, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The same status as for `ok`, for another reason: `ok` is still loaded but already started,
  // while the handle of `app` is no longer an image.
  EXPECT_EQ(bs_->StartImage(app, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ImageServicesTest, ExitReturnsToStartImageWithStatusAndData) {
  bool afterExit = false;
  EFI_HANDLE seenHandle = nullptr;
  // Exit data has to come from pool, because whoever receives it from StartImage releases it with
  // FreePool.
  auto file = TestImage("exits", 10, [&](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
    seenHandle = self;
    CHAR16* data = nullptr;
    st->BootServices->AllocatePool(EfiBootServicesData, 16, reinterpret_cast<void**>(&data));
    // 16 bytes are 8 UTF-16 units: "bye", its terminator and "extr". The size reported later must
    // be the full 16, although the string read from the data ends after three characters.
    std::memcpy(data, u"bye\0extra", 16);
    // A successful Exit does not come back here. Control resumes in the StartImage call, so
    // neither the next line nor the EFI_SUCCESS below is reached, and the caller sees EFI_ABORTED.
    st->BootServices->Exit(self, EFI_ABORTED, 16, data);
    afterExit = true;
    return EFI_SUCCESS;
  });
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(Load(file, &h), EFI_SUCCESS);
  UINTN size = 0;
  CHAR16* data = nullptr;
  EXPECT_EQ(bs_->StartImage(h, &size, &data), EFI_ABORTED);
  EXPECT_EQ(seenHandle, h);
  EXPECT_FALSE(afterExit);
  EXPECT_EQ(size, 16u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::u16string(data), u"bye");
  EXPECT_EQ(bs_->FreePool(data), EFI_SUCCESS);
  EXPECT_EQ(Loaded(h), nullptr) << "an application that exited is unloaded";

  // Exit data nobody asked for is freed by the firmware.
  ASSERT_EQ(Load(file, &h), EFI_SUCCESS);
  // Counted after the load, so that whatever Load allocated is already included. The entry then
  // allocates its 16 bytes, and the count can only match again if StartImage frees them, as no
  // caller received the pointer.
  const size_t poolBefore = platform_.Memory().LivePoolAllocations();
  EXPECT_EQ(bs_->StartImage(h, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(platform_.Memory().LivePoolAllocations(), poolBefore);
}

// Starts `outer`, which starts `inner`, and checks that an Exit leaves just the innermost
// StartImage call.
TEST_F(ImageServicesTest, ExitOnlyForTheRunningImageAndNestedStartsUnwindOneLevel) {
  EFI_HANDLE outer = nullptr, inner = nullptr, idle = nullptr;
  EFI_STATUS exitOuterFromInner = EFI_SUCCESS, innerResult = EFI_SUCCESS;
  // The lambdas capture the handles by reference. They are still null here and are filled in by
  // the loads below, before either entry runs.
  auto innerFile = TestImage("inner", 10, [&](EFI_HANDLE self, EFI_SYSTEM_TABLE* st) {
    // `outer` has been started, but `inner` is the image running now, so the request is refused. A
    // refused Exit returns to its caller, which is why the next line is reached.
    exitOuterFromInner = st->BootServices->Exit(outer, EFI_ABORTED, 0, nullptr);
    st->BootServices->Exit(self, EFI_NOT_READY, 0, nullptr);
    return EFI_SUCCESS;
  });
  auto outerFile = TestImage("outer", 11, [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    innerResult = st->BootServices->StartImage(inner, nullptr, nullptr);
    // A warning status is not an error in UEFI, so StartImage passes it on as the result of a
    // driver that succeeded.
    return EFI_WARN_STALE_DATA;  // outer goes on after the inner image exited
  });
  ASSERT_EQ(Load(outerFile, &outer), EFI_SUCCESS);
  ASSERT_EQ(Load(innerFile, &inner), EFI_SUCCESS);
  // A second handle from the same bytes, kept unstarted for the Exit checks at the end.
  ASSERT_EQ(Load(innerFile, &idle), EFI_SUCCESS);
  EXPECT_EQ(bs_->StartImage(outer, nullptr, nullptr), EFI_WARN_STALE_DATA);
  EXPECT_EQ(exitOuterFromInner, EFI_INVALID_PARAMETER);
  EXPECT_EQ(innerResult, EFI_NOT_READY);
  // Exit of an image never started just unloads it.
  EXPECT_EQ(bs_->Exit(idle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Loaded(idle), nullptr);
  // The first Exit already unloaded the image, so the handle no longer names one.
  EXPECT_EQ(bs_->Exit(idle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
}

// Unload is a plain function pointer that receives nothing but the image handle, so its count and
// its answer have to be static. Statics outlive a test: one that uses them sets `calls` and
// `answer` itself before relying on them.
struct UnloadCounter {
  static inline int calls = 0;
  static inline EFI_STATUS answer = EFI_SUCCESS;
  static EFI_STATUS EFIAPI Unload(EFI_HANDLE) {
    ++calls;
    return answer;
  }
};

TEST_F(ImageServicesTest, UnloadImageAsksAStartedDriverFirst) {
  UnloadCounter::calls = 0;
  auto withUnload = TestImage("unloadable", 11, [&](EFI_HANDLE self, EFI_SYSTEM_TABLE*) {
    // A driver makes itself unloadable from within its entry, by storing its function in its own
    // loaded image protocol.
    Loaded(self)->Unload = &UnloadCounter::Unload;
    return EFI_SUCCESS;
  });
  auto without = TestImage("resident", 11, [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  EFI_HANDLE a = nullptr, b = nullptr, c = nullptr;
  ASSERT_EQ(Load(withUnload, &a), EFI_SUCCESS);
  ASSERT_EQ(Load(without, &b), EFI_SUCCESS);
  ASSERT_EQ(Load(without, &c), EFI_SUCCESS);
  ASSERT_EQ(bs_->StartImage(a, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs_->StartImage(b, nullptr, nullptr), EFI_SUCCESS);

  // The answer of the driver's function becomes the result of UnloadImage, and an error leaves the
  // image loaded. The function can therefore be asked again, and the second call succeeds.
  UnloadCounter::answer = EFI_ACCESS_DENIED;
  EXPECT_EQ(bs_->UnloadImage(a), EFI_ACCESS_DENIED);
  EXPECT_NE(Loaded(a), nullptr) << "a refusing driver stays";
  UnloadCounter::answer = EFI_SUCCESS;
  EXPECT_EQ(bs_->UnloadImage(a), EFI_SUCCESS);
  // One refused call and one accepted call. The count also shows that the refusal came from the
  // driver's function and not from the services.
  EXPECT_EQ(UnloadCounter::calls, 2);
  EXPECT_EQ(Loaded(a), nullptr);
  EXPECT_EQ(bs_->UnloadImage(b), EFI_UNSUPPORTED) << "a started driver without Unload cannot go";
  EXPECT_EQ(bs_->UnloadImage(c), EFI_SUCCESS) << "an image never started can";
  EXPECT_EQ(bs_->UnloadImage(c), EFI_INVALID_PARAMETER);
}

// EFI_SECURITY_VIOLATION is the special verdict: LoadImage reports it but still leaves a loaded
// image and its handle, and StartImage then refuses to run the entry. The other two failures leave
// no image behind.
TEST_F(ImageServicesTest, Security2VerdictsDecideWhatLoadImageLeaves) {
  FakeSecurity2 security2;
  Install(EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2.Protocol);
  bool ran = false;
  auto file = TestImage("judged", 10, [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ran = true;
    return EFI_SUCCESS;
  });
  const DevicePathBytes path = DevicePathBuilder().PciRoot(0).File(u"\\judged.efi").End();

  struct Case {
    EFI_STATUS verdict;
    EFI_STATUS load;
    bool handle;
    EFI_STATUS start;
  };
  const Case cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS, true, EFI_SUCCESS},
      {EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, true, EFI_SECURITY_VIOLATION},
      {EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, false, EFI_INVALID_PARAMETER},
      {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StatusName(c.verdict));
    security2.Answer = c.verdict;
    security2.Calls.clear();
    ran = false;
    // Starts as a non-null value, so the null check after an access denied verdict proves that
    // LoadImage cleared the handle.
    EFI_HANDLE h = reinterpret_cast<EFI_HANDLE>(0x1);
    const size_t before = images_->LiveImages();
    ASSERT_EQ(Load(file, &h, path), c.load);
    // Asked once, with the file's bytes, the path and the boot policy.
    ASSERT_EQ(security2.Calls.size(), 1u);
    EXPECT_EQ(security2.Calls[0].File, file);
    EXPECT_EQ(security2.Calls[0].Path, path);
    EXPECT_EQ(security2.Calls[0].BootPolicy, FALSE);
    EXPECT_EQ(images_->LiveImages(), before + (c.handle ? 1 : 0));
    if (c.verdict == EFI_ACCESS_DENIED) EXPECT_EQ(h, nullptr);
    if (!c.handle) continue;
    ASSERT_NE(Loaded(h), nullptr);
    EXPECT_EQ(bs_->StartImage(h, nullptr, nullptr), c.start);
    // Checks the entry itself besides the status: an image held back for a security violation must
    // not have executed at all.
    EXPECT_EQ(ran, c.start == EFI_SUCCESS);
    // The refused start does not count as started, so the image can go without an Unload function
    // and the next case begins without it.
    if (c.start != EFI_SUCCESS) EXPECT_EQ(bs_->UnloadImage(h), EFI_SUCCESS);
  }
}

// Uses one test image in two ways: handed over as a buffer with a disk path, and fetched by path
// from a firmware volume. Only the second has an authentication status to judge.
TEST_F(ImageServicesTest, SecurityStateIsAskedWithoutSecurity2AndForFirmwareVolumeImages) {
  const EFI_GUID volume = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  const EFI_GUID fileName = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};
  auto file = TestImage("fvdriver", 11, [](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  // Recreates the services with a reader that knows a single file in a single volume. Returning
  // false tells the services that it has nothing for that pair of GUIDs.
  Make([&](const EFI_GUID& v, const EFI_GUID& f, FirmwareVolumeImage& out) {
    if (!(v == volume) || !(f == fileName)) return false;
    out.Bytes = file;
    // A nonzero status, so that it can be told apart from the 0 passed for an image that did not
    // come from a volume.
    out.AuthenticationStatus = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
    return true;
  });
  const DevicePathBytes fvPath = DevicePathBuilder().FvVol(volume).FvFile(fileName).End();
  const DevicePathBytes diskPath = DevicePathBuilder().PciRoot(0).File(u"\\a.efi").End();

  FakeSecurity security;
  Install(EFI_SECURITY_ARCH_PROTOCOL_GUID, &security.Protocol);
  EFI_HANDLE h = nullptr;
  // Security alone: asked for every image.
  ASSERT_EQ(Load(file, &h, diskPath), EFI_SUCCESS);
  ASSERT_EQ(security.Calls.size(), 1u);
  EXPECT_EQ(security.Calls[0].AuthenticationStatus, 0u);
  EXPECT_EQ(security.Calls[0].Path, diskPath);

  FakeSecurity2 security2;
  Install(EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2.Protocol);
  security.Calls.clear();
  // With Security2: an image from a disk is Security2's alone ...
  ASSERT_EQ(Load(file, &h, diskPath), EFI_SUCCESS);
  EXPECT_EQ(security2.Calls.size(), 1u);
  EXPECT_TRUE(security.Calls.empty());
  // ... one from a firmware volume also has its authentication status judged.
  ASSERT_EQ(LoadByPath(FALSE, fvPath, &h), EFI_SUCCESS);
  // These calls were not cleared after the disk load, so that one is entry 0 and the firmware
  // volume load is entry 1. The calls of `security` were cleared, and its one entry belongs to the
  // volume load.
  ASSERT_EQ(security2.Calls.size(), 2u);
  EXPECT_EQ(security2.Calls[1].File, file);
  ASSERT_EQ(security.Calls.size(), 1u);
  EXPECT_EQ(security.Calls[0].AuthenticationStatus, EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED);
  EXPECT_EQ(security.Calls[0].Path, fvPath);
  EXPECT_TRUE(images_->Find(h)->FromFirmwareVolume);
  // A Security2 refusal means Security is not asked at all.
  security2.Answer = EFI_SECURITY_VIOLATION;
  security.Calls.clear();
  EXPECT_EQ(LoadByPath(FALSE, fvPath, &h), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(security.Calls.empty());
  // And a Security refusal of a firmware volume image counts as the verdict.
  security2.Answer = EFI_SUCCESS;
  security.Answer = EFI_ACCESS_DENIED;
  EXPECT_EQ(LoadByPath(FALSE, fvPath, &h), EFI_ACCESS_DENIED);
  EXPECT_EQ(h, nullptr);
}

// The order of sources is seen by giving each handle only some of them: the disk has just a file
// system, the network card has both load file protocols and no file system.
TEST_F(ImageServicesTest, DevicePathsLeadToFileSystemsThenLoadFile2ThenLoadFile) {
  bool ran = false;
  auto file = TestImage("bootx64", 10, [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    ran = true;
    return EFI_SUCCESS;
  });
  // A disk with a file system.
  FakeFileSystem fs({{u"\\EFI\\BOOT\\BOOTX64.EFI", file}});
  const DevicePathBytes disk = DevicePathBuilder().PciRoot(0).Pci(0x17, 0).End();
  EFI_HANDLE diskHandle = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(disk.data()));
  // Goes on the handle that already has the disk's device path. The services reach a file system
  // by first matching the path to a handle, so on a handle of its own it would not be found.
  Install(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fs.Protocol(), diskHandle);
  // A network card with load file and load file 2.
  FakeLoadFile nic;
  nic.File = file;
  const DevicePathBytes net = DevicePathBuilder().PciRoot(0).Pci(0x19, 0).End();
  EFI_HANDLE netHandle = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(net.data()));
  // The whole Instance is passed as the interface. This works because Protocol is its first member
  // and so has the same address, which also lets the fake get from `This` back to the instance and
  // its `Two` flag.
  Install(EFI_LOAD_FILE_PROTOCOL_GUID, &nic.LoadFile, netHandle);
  Install(EFI_LOAD_FILE2_PROTOCOL_GUID, &nic.LoadFile2, netHandle);

  EFI_HANDLE h = nullptr;
  // The file system: the file path nodes (split over two nodes here) name the file.
  const DevicePathBytes onDisk = DevicePathBuilder().PciRoot(0).Pci(0x17, 0).File(u"\\EFI\\BOOT").File(u"BOOTX64.EFI").End();
  ASSERT_EQ(LoadByPath(TRUE, onDisk, &h), EFI_SUCCESS);
  // The two nodes "\EFI\BOOT" and "BOOTX64.EFI" are joined with a backslash into one name, which
  // is the spelling the fake's map uses as its key.
  EXPECT_EQ(fs.Opened.back(), u"\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(Loaded(h)->DeviceHandle, diskHandle);
  EXPECT_EQ(bs_->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(ran);
  const DevicePathBytes missing = DevicePathBuilder().PciRoot(0).Pci(0x17, 0).File(u"\\nothing.efi").End();
  // The path does match the disk's handle, but the file is not in its file system, and that handle
  // offers no load file protocol to turn to.
  EXPECT_EQ(LoadByPath(FALSE, missing, &h), EFI_NOT_FOUND);

  // Not a boot selection: load file 2, with BootPolicy FALSE.
  const DevicePathBytes netFile = DevicePathBuilder().PciRoot(0).Pci(0x19, 0).File(u"pxe").End();
  ASSERT_EQ(LoadByPath(FALSE, netFile, &h), EFI_SUCCESS);
  ASSERT_EQ(nic.Calls.size(), 2u);  // size query, then the read
  for (const auto& call : nic.Calls) {
    EXPECT_TRUE(call.Two);
    EXPECT_EQ(call.BootPolicy, FALSE);
    EXPECT_EQ(call.Path, "pxe");
  }
  EXPECT_EQ(Loaded(h)->DeviceHandle, netHandle);
  // A boot selection: load file only, BootPolicy passed on.
  nic.Calls.clear();
  ASSERT_EQ(LoadByPath(TRUE, netFile, &h), EFI_SUCCESS);
  // Without this, a load that never asked the device would pass the loop unnoticed.
  ASSERT_FALSE(nic.Calls.empty());
  for (const auto& call : nic.Calls) {
    EXPECT_FALSE(call.Two);
    EXPECT_EQ(call.BootPolicy, TRUE);
  }

  // Nowhere to get it from.
  const DevicePathBytes nowhere = DevicePathBuilder().PciRoot(7).File(u"x").End();
  EXPECT_EQ(LoadByPath(FALSE, nowhere, &h), EFI_NOT_FOUND);
  // With neither a buffer nor a path there is no source at all, and the answer is the same as for
  // a path that leads nowhere.
  EXPECT_EQ(bs_->LoadImage(FALSE, platform_.CoreImageHandle(), nullptr, nullptr, 0, &h), EFI_NOT_FOUND);
}

TEST_F(ImageServicesTest, BadRequestsAndFilesAreRefused) {
  EFI_HANDLE h = nullptr;
  const std::vector<uint8_t> good = testing::ReturningImage(11, 0);
  // Keeps the start of the file, so it is still recognised as a PE; what its headers go on to
  // describe is missing.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 0x100);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    EFI_STATUS want;
  };
  // The statuses follow a rule: a format or machine that is not handled gives EFI_UNSUPPORTED,
  // while a file of a known format that is broken, or that names an unregistered entry, gives
  // EFI_LOAD_ERROR.
  const Case cases[] = {
      {"truncated PE", truncated, EFI_LOAD_ERROR},
      {"32-bit PE", [&] {
         std::vector<uint8_t> b = good;
         // The machine field is little-endian, so 0x4C followed by 0x01 reads as 0x014C. It comes
         // right after the 4-byte PE signature, which the builder therefore places at 0x40.
         b[0x44] = 0x4C;  // machine 0x014C
         b[0x45] = 0x01;
         return b;
       }(),
       EFI_UNSUPPORTED},
      {"unknown format", {1, 2, 3, 4, 5, 6, 7, 8}, EFI_UNSUPPORTED},
      {"unregistered test image", MakeTestImage("nobody", 11), EFI_LOAD_ERROR},
      {"malformed test image", {'S', 'I', 'M', 'T', 'E', 'S', 'T', '1', '\n', 'x'}, EFI_LOAD_ERROR},
      // A host driver's envelope whose shared object is cut short or overwritten loads as no
      // image at all.
      {"envelope cut inside its shared object", [&] {
         std::vector<uint8_t> b = WrapHostImage(ReadFileBytes(BOOTMGR_HOST_IMAGE));
         b.resize(b.size() / 2);
         return b;
       }(),
       EFI_LOAD_ERROR},
      {"envelope whose shared object was overwritten", [&] {
         std::vector<uint8_t> b = WrapHostImage(ReadFileBytes(BOOTMGR_HOST_IMAGE));
         PeHeaders headers;
         // The shared object is the raw data of the last section, so zeroing 16 bytes from there
         // wipes its ELF magic while the PE headers around it still parse.
         if (ParsePeHeaders(b, headers) == EFI_SUCCESS) std::fill_n(b.begin() + headers.Sections.back().RawOffset, 16, 0);
         return b;
       }(),
       EFI_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.file, &h), c.want);
    // A failed load is recorded as well, with the status the caller got and a reason in words.
    EXPECT_EQ(images_->Loads().back().Status, c.want);
    EXPECT_FALSE(images_->Loads().back().Why.empty());
  }
  EXPECT_EQ(images_->LiveImages(), 0u);
  // The file is a good one, so the null handle pointer is the only thing wrong with this call.
  EXPECT_EQ(bs_->LoadImage(FALSE, platform_.CoreImageHandle(), nullptr, const_cast<uint8_t*>(good.data()), good.size(),
                           nullptr),
            EFI_INVALID_PARAMETER);
  // The parent must be an image.
  const DevicePathBytes path = DevicePathBuilder().PciRoot(0).End();
  EFI_HANDLE notAnImage = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(path.data()));
  // The parent given here is a real handle, but it carries only a device path and no loaded image.
  EXPECT_EQ(bs_->LoadImage(FALSE, notAnImage, nullptr, const_cast<uint8_t*>(good.data()), good.size(), &h),
            EFI_INVALID_PARAMETER);
}

// When an image's entry returns, every table header's CRC32 must match its table: a driver that
// changed a field without computing the CRC anew is caught as misuse. (Each change undoes itself
// when it is made a second time.)
TEST_F(ImageServicesTest, TableCrcsAreCheckedWhenAnEntryReturns) {
  struct Case {
    const char* name;
    std::function<void(EFI_SYSTEM_TABLE*)> change;
    bool flagged;
  } cases[] = {
      {"changes nothing", [](EFI_SYSTEM_TABLE*) {}, false},
      {"changes the revision and the CRC", [](EFI_SYSTEM_TABLE* st) {
         st->FirmwareRevision ^= 1;
         // The CRC field lies inside the range that is summed, so it has to be zero during the
         // calculation. The result goes to a local first and is stored only when the sum is
         // complete.
         st->Hdr.CRC32 = 0;
         UINT32 crc = 0;
         st->BootServices->CalculateCrc32(st, st->Hdr.HeaderSize, &crc);
         st->Hdr.CRC32 = crc;
       }, false},
      {"changes the revision only", [](EFI_SYSTEM_TABLE* st) { st->FirmwareRevision ^= 1; }, true},
      {"spoils the boot services CRC", [](EFI_SYSTEM_TABLE* st) { st->BootServices->Hdr.CRC32 ^= 1; }, true},
      {"patches a runtime service", [](EFI_SYSTEM_TABLE* st) { st->RuntimeServices->Hdr.Revision ^= 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears errors left by the case before, so that those found below belong to this one.
    platform_.Trace().Clear();
    // The registry keeps the entry for as long as the fixture lives, so the lambda takes its own
    // copy of the change and does not refer to the local table of cases.
    auto change = c.change;
    std::vector<uint8_t> file = TestImage(std::string("crc-") + c.name, 11, [change](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
      change(st);
      return EFI_SUCCESS;
    });
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(Load(file, &h), EFI_SUCCESS);
    // Start succeeds even in the flagged cases: a CRC mismatch is recorded as an error in the
    // trace and does not alter the status the entry returned.
    EXPECT_EQ(bs_->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
    bool flagged = false;
    for (const sim::TraceEntry* e : platform_.Trace().Errors()) flagged |= e->service == "StartImage";
    EXPECT_EQ(flagged, c.flagged);
    // Each change undoes itself when made again: the next case starts from consistent tables.
    c.change(platform_.SystemTable());
    // Computes the system table's CRC anew over the restored fields. The check after it stops a
    // leftover mismatch from being blamed on the next case.
    platform_.UpdateSystemTableCrc();
    EXPECT_TRUE(platform_.CheckTableCrcs("test"));
  }
}

TEST_F(ImageServicesTest, HostImagesLoadAsFreshCopiesAndRun) {
  const std::vector<uint8_t> file = ReadFileBytes(BOOTMGR_HOST_IMAGE);
  EFI_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(Load(file, &a), EFI_SUCCESS);
  ASSERT_EQ(Load(file, &b), EFI_SUCCESS);
  EXPECT_EQ(images_->Find(a)->Kind, ImageKind::Host);
  // Both handles come from identical bytes, so different bases show that the second load did not
  // share the first one's mapping.
  EXPECT_NE(Loaded(a)->ImageBase, Loaded(b)->ImageBase);
  EXPECT_EQ(Loaded(a)->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(bs_->StartImage(a, nullptr, nullptr), EFI_SUCCESS);
}

#if defined(EFI_IMAGE_DIR)
TEST_F(ImageServicesTest, RealEfiDriversLoadAndStart) {
  // The boot manager first: once the image security driver runs, an image handed over as a
  // buffer with no device path is held back until End-of-DXE.
  for (const char* name : {"/bootmgr/bootmgr.efi", "/imgsec/imgsec.efi"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = ReadFileBytes(std::string(EFI_IMAGE_DIR) + name);
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(Load(file, &h), EFI_SUCCESS);
    // These driver files have to take the PE route, in contrast to the shared object in the test
    // above, which is recognised as a host image.
    EXPECT_EQ(images_->Find(h)->Kind, ImageKind::Pe);
    EXPECT_EQ(Loaded(h)->ImageCodeType, EfiBootServicesCode);
    EXPECT_EQ(bs_->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
  }
}
#endif

}  // namespace
}  // namespace sim::loader
