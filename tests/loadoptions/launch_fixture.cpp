/*
 * Builds the simulated machine for the launch tests and records what each test image sees when it
 * is started. The constructor registers a callback per image name, then creates the image services
 * that point at that registry, and then attaches both disks. When the code under test starts an
 * image, its callback appends a record to `started` and returns the status a test put in
 * `results`, or success. PartitionPath searches the platform's handles for a partition of the GPT
 * disk, so it needs the storage model in place.
 */
#include "tests/loadoptions/launch_fixture.h"

#include "common/device_path.h"
#include "uefi/protocols/block_io.h"

namespace loadopt_test {

using namespace option_test;

LaunchTest::LaunchTest(sim::Platform::Options options) : PlatformTest(options) {
  for (const char* name : {"fallback-loader", "os-loader", "option-driver", "sysprep-app", "driver-named-app",
                           "other-loader", "stick-loader"}) {
    // The callback keeps a pointer to the fixture and its own copy of the name. It looks up
    // `results` at the time of the start, so a test can set or change a status after construction.
    registry.Register(name, [this, name = std::string(name)](EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
      StartedImage s;
      s.Name = name;
      st->BootServices->HandleProtocol(image, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                       reinterpret_cast<void**>(&s.LoadedImage));
      // The bytes are copied because the options are taken back from a driver that stays loaded;
      // reading them through the protocol later would find nothing.
      if (s.LoadedImage && s.LoadedImage->LoadOptions)
        s.LoadOptions = Data(static_cast<const UINT8*>(s.LoadedImage->LoadOptions), s.LoadedImage->LoadOptionsSize);
      // Stays empty unless the variable holds exactly two bytes. The low byte comes first: {0x02,
      // 0x01} gives 0x0102.
      if (const sim::Variable* v = Global(u"BootCurrent"); v && v->data.size() == 2)
        s.BootCurrent = static_cast<uint16_t>(v->data[0] | (v->data[1] << 8));
      // Recorded before the status is chosen, so an image that returns an error is listed as well.
      started.push_back(s);
      auto it = results.find(name);
      return it == results.end() ? EFI_SUCCESS : it->second;
    });
  }
  images = std::make_unique<sim::loader::ImageServices>(platform, sim::loader::ImageServices::Options{
                                                                      .TestImages = &registry});
  storage = std::make_unique<sim::storage::StorageModel>(platform);
  diskPath = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0);
  storage->AddDisk(sim::storage::DiskImage::OpenFile(Disks().Gpt, {.read_only = true}), {.device_path = diskPath});
  const auto xhci = sim::storage::PciPath({{0x14, 0}});
  storage->AddUsbStick(sim::storage::DiskImage::OpenFile(Disks().Stick, {.read_only = true}), xhci, {3});
  stickPath = sim::storage::UsbDevicePath(xhci, {3});
}

LaunchTest::~LaunchTest() {
  storage.reset();
  images.reset();
}

Bytes LaunchTest::ShortForm(uint32_t number, const Bytes& signature, const std::u16string& file) {
  return file.empty() ? Path({HardDrive(number, signature)}) : Path({HardDrive(number, signature), FileNode(file)});
}

// Returns an empty path when no partition of the GPT disk has this number.
Bytes LaunchTest::PartitionPath(uint32_t number) {
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  Bytes found;
  sim::ModelScope model(platform);
  if (bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), nullptr, &count,
                             &handles) != EFI_SUCCESS)
    return found;
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    if (bs->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                           reinterpret_cast<void**>(&path)) != EFI_SUCCESS)
      continue;
    Bytes bytes = sim::storage::CopyDevicePath(path);
    // Leaves out the disk path's 4-byte End node, so the rest can match as the beginning of a
    // partition's longer path. The size check keeps the comparison within `bytes`.
    if (bytes.size() < diskPath.size() || !std::equal(diskPath.begin(), diskPath.end() - 4, bytes.begin())) continue;
    const EFI_DEVICE_PATH_PROTOCOL* last = sim::storage::LastNode(path);
    // Type 4, subtype 1 is the hard-drive media node. Its 32-bit partition number follows the
    // 4-byte header and is copied out because device path nodes need not be aligned.
    if (last && last->Type == 4 && last->SubType == 1) {
      uint32_t n;
      std::memcpy(&n, reinterpret_cast<const uint8_t*>(last) + 4, 4);
      if (n == number) found = bytes;
    }
  }
  // LocateHandleBuffer allocates the array and leaves it to the caller to free; the loop has no
  // early return that would skip this.
  bs->FreePool(handles);
  return found;
}

std::vector<std::string> LaunchTest::StartedNames() const {
  std::vector<std::string> names;
  for (const StartedImage& s : started) names.push_back(s.Name);
  return names;
}

}  // namespace loadopt_test
