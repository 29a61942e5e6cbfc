// The storage models on a running platform: disks made by sfdisk, mkfs.fat and mcopy, added
// behind AHCI, NVMe and USB device paths and connected; the partition driver's children and
// the FAT driver's file systems, used through the boot services as a boot manager would.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/core/platform.h"
#include "sim/devices/storage/partition_table.h"
#include "sim/devices/storage/storage.h"
#include "tests/sim_devices_storage/images.h"
#include "tests/sim_devices_storage/table_builder.h"
#include "uefi/protocols/file_system.h"
#include "uefi/system_table.h"

using namespace sim::storage;
using namespace storage_test;
using disk_image::Fat;

namespace {

// The disk name is made from the enum's numeric value, so the enumerators must equal the FAT
// widths: k16 has to be 16 to give "gpt16", one of the names that NamedDisk knows.
const disk_image::BuiltDisk& GptImage(Fat esp_fat = Fat::k16) {
  return NamedDisk("gpt" + std::to_string(static_cast<int>(esp_fat)));
}
const disk_image::BuiltDisk& MbrDisk() { return NamedDisk("mbr"); }
const disk_image::BuiltDisk& StickDisk() { return NamedDisk("stick"); }

// Gives each test a fresh platform with an empty storage model, so handle counts start without
// disks from another test. The helpers go through the boot services and the published protocols
// rather than through the model's internals.
class StorageModelTest : public testing::Test {
 protected:
  StorageModelTest() : bs_(platform_.BootServices()) {}

  // The buffer comes from pool and is copied and freed here. When no handle carries the protocol
  // the result is an empty vector, so callers can test for absence and count with the same call.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& guid) {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    std::vector<EFI_HANDLE> out;
    if (bs_->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &buffer) == EFI_SUCCESS) {
      out.assign(buffer, buffer + count);
      bs_->FreePool(buffer);
    }
    return out;
  }
  // The caller must pair T with the matching GUID, as the cast is unchecked. Opening with
  // GET_PROTOCOL needs no matching close and does not stand in the way of a later disconnect,
  // which the tests rely on when they keep such pointers. Null means the handle lacks the
  // protocol.
  template <class T>
  T* Get(EFI_HANDLE h, const EFI_GUID& guid) {
    VOID* iface = nullptr;
    if (EFI_ERROR(bs_->OpenProtocol(h, &guid, &iface, platform_.CoreImageHandle(), nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
      return nullptr;
    return static_cast<T*>(iface);
  }
  // TEST_PROTOCOL returns no interface, which is why a null pointer is allowed for it here.
  bool Has(EFI_HANDLE h, const EFI_GUID& guid) {
    return bs_->OpenProtocol(h, &guid, nullptr, platform_.CoreImageHandle(), nullptr,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS;
  }
  std::string PathText(EFI_HANDLE h) {
    auto* dp = Get<EFI_DEVICE_PATH_PROTOCOL>(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
    return dp ? sim::DevicePathText(dp) : "";
  }
  // Each successful call opens a file handle that the caller has to Close, or the checks for an
  // OpenFileCount() of zero fail. Null without a test failure means that there is no file system
  // on the handle.
  EFI_FILE_PROTOCOL* Root(EFI_HANDLE h) {
    auto* fs = Get<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
    if (!fs) return nullptr;
    EFI_FILE_PROTOCOL* root = nullptr;
    EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    return root;
  }
  // Opens and reads a whole file through the file protocol.
  std::vector<uint8_t> Slurp(EFI_FILE_PROTOCOL* root, const char16_t* path, EFI_STATUS* status = nullptr) {
    EFI_FILE_PROTOCOL* f = nullptr;
    EFI_STATUS st = root->Open(root, &f, const_cast<CHAR16*>(path), EFI_FILE_MODE_READ, 0);
    // The caller's status is that of Open alone. An error while reading is reported by the EXPECT
    // in the loop and cuts the result short.
    if (status) *status = st;
    if (EFI_ERROR(st)) return {};
    std::vector<uint8_t> out;
    uint8_t buf[1000];
    for (;;) {
      // Read overwrites n with the count it delivered, so it is set again each time round. The
      // 3000-byte loader takes three full reads and a fourth that succeeds with 0 bytes, which
      // marks the end. As 1000 is no multiple of 512, later reads start in the middle of a block.
      UINTN n = sizeof buf;
      st = f->Read(f, &n, buf);
      EXPECT_EQ(st, EFI_SUCCESS);
      if (EFI_ERROR(st) || n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    f->Close(f);
    return out;
  }
  // Asks twice: with size 0 and no buffer the call must fail and report the size needed, then a
  // buffer of exactly that size must do. The returned vector owns the bytes, so callers must keep
  // it alive while they use a structure cast from its data.
  std::vector<uint8_t> Info(EFI_FILE_PROTOCOL* f, const EFI_GUID& type) {
    UINTN size = 0;
    EFI_GUID t = type;
    EXPECT_EQ(f->GetInfo(f, &t, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(f->GetInfo(f, &t, &size, out.data()), EFI_SUCCESS);
    return out;
  }
  // Returns a copy of the open records for one protocol on a handle, showing which agent holds it
  // and how. The pool buffer is freed here, and a failed query gives an empty vector.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE h, const EFI_GUID& guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> out;
    if (bs_->OpenProtocolInformation(h, &guid, &entries, &count) == EFI_SUCCESS) {
      out.assign(entries, entries + count);
      bs_->FreePool(entries);
    }
    return out;
  }

  // The order of these members matters: bs_ and storage_ are made from platform_, and since
  // members are destroyed in reverse, the storage model is torn down while the platform still
  // exists.
  sim::Platform platform_;
  EFI_BOOT_SERVICES* bs_;
  StorageModel storage_{platform_};
};

PathBytes Ahci() { return PciPath({{0x17, 0}}); }

TEST_F(StorageModelTest, GptDiskBehindAhciGetsPartitionsAndFileSystems) {
  const auto& built = GptImage();
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(built.path, {.read_only = true}),
                                     {.device_path = SataDiskPath(Ahci(), 2)});
  EXPECT_EQ(PathText(disk), "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)");
  // AddDisk connects the disk unless .connect is false, so the partition children are already
  // there.
  auto kids = storage_.Partitions().ChildrenOf(disk);
  ASSERT_EQ(kids.size(), 2u);
  EFI_HANDLE esp = kids[0]->Handle(), data = kids[1]->Handle();
  // The last two numbers are the first block and the block count. The ESP starts at 0x800 and has
  // 0x2000 blocks of 512 bytes, 4 MiB, so the data partition follows directly at 0x800 + 0x2000 =
  // 0x2800.
  EXPECT_EQ(PathText(esp), "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)/HD(1,GPT," + std::string(kEspGuid) +
                               ",0x800,0x2000)");
  EXPECT_EQ(PathText(data), "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x2,0xFFFF,0x0)/HD(2,GPT," + std::string(kDataGuid) +
                                ",0x2800,0x800)");
  // The partition type shows up as a protocol GUID on the child handle, which lets a boot manager
  // find an ESP without parsing the table. The file systems sit on the children, not on the
  // partitioned disk.
  EXPECT_TRUE(Has(esp, EFI_PART_TYPE_EFI_SYSTEM_PART_GUID));
  EXPECT_FALSE(Has(data, EFI_PART_TYPE_EFI_SYSTEM_PART_GUID));
  EXPECT_FALSE(Has(disk, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));

  // The hard-drive node carries the GPT partition's identity.
  auto* dp = Get<EFI_DEVICE_PATH_PROTOCOL>(esp, EFI_DEVICE_PATH_PROTOCOL_GUID);
  auto* hd = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(LastNode(dp));
  ASSERT_NE(hd, nullptr);
  EXPECT_EQ(hd->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(hd->Header.SubType, MEDIA_HARDDRIVE_DP);
  EXPECT_EQ(hd->MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  EXPECT_EQ(hd->SignatureType, SIGNATURE_TYPE_GUID);
  EXPECT_EQ(hd->Signature[0], 0x11);  // GUID in its in-memory order: Data1 little endian
  EXPECT_EQ(hd->Signature[3], 0x11);

  // Child block I/O reads the parent's blocks at the partition's offset.
  auto* bio = Get<EFI_BLOCK_IO_PROTOCOL>(esp, EFI_BLOCK_IO_PROTOCOL_GUID);
  ASSERT_NE(bio, nullptr);
  EXPECT_TRUE(bio->Media->LogicalPartition);
  // Block numbers on the child count from the partition's start, so 0x2000 blocks end at 0x1FFF,
  // and its block 0 is byte 0x800 * 512 of the image.
  EXPECT_EQ(bio->Media->LastBlock, 0x1FFFu);
  std::vector<uint8_t> block(512);
  ASSERT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, 512, block.data()), EFI_SUCCESS);
  auto whole = ReadAll(built.path);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), whole.begin() + 0x800 * 512));

  // The driver model's bookkeeping: the parent's block I/O is held BY_DRIVER, and once per
  // child BY_CHILD_CONTROLLER.
  int by_driver = 0, by_child = 0;
  for (const auto& o : Opens(disk, EFI_BLOCK_IO_PROTOCOL_GUID)) {
    // Other agents can hold the same block I/O, so records not made by the partition driver are
    // skipped. Each comparison adds 0 or 1, which turns the sums into counts of records.
    if (o.AgentHandle != storage_.Partitions().Handle()) continue;
    by_driver += (o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    by_child += (o.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  }
  EXPECT_EQ(by_driver, 1);
  EXPECT_EQ(by_child, 2);

  // The loader and the long-named file, opened case-insensitively through the file system.
  EFI_FILE_PROTOCOL* root = Root(esp);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Slurp(root, u"\\efi\\boot\\bootx64.EFI"), Files().loader);
  EXPECT_EQ(Slurp(root, u"\\A LONG file NAME.txt"), Files().long_file);
  // At 20000 bytes this file needs 40 blocks of 512 bytes, so reading it right means following a
  // long cluster chain.
  EXPECT_EQ(Slurp(root, u"\\DATA\\BIG.BIN"), Files().big);
  EFI_STATUS st;
  Slurp(root, u"\\EFI\\BOOT\\BOOTIA32.EFI", &st);
  EXPECT_EQ(st, EFI_NOT_FOUND);
  root->Close(root);

  EFI_FILE_PROTOCOL* data_root = Root(data);
  ASSERT_NE(data_root, nullptr);
  EXPECT_EQ(Slurp(data_root, u"readme.TXT"), Files().readme);
  data_root->Close(data_root);
  // Holds only if Slurp closed each file it opened and both roots were closed above.
  EXPECT_EQ(storage_.FileSystems().OpenFileCount(), 0u);
}

// Joins the storage fixture with a FAT type as parameter, so one test body runs against the FAT12,
// FAT16 and FAT32 disks.
class FatThroughModel : public StorageModelTest, public testing::WithParamInterface<Fat> {};

TEST_P(FatThroughModel, EspOfEachFatTypeServesTheLoader) {
  const auto& built = GptImage(GetParam());
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(built.path, {.read_only = true}),
                                     {.device_path = SataDiskPath(Ahci(), 0)});
  auto kids = storage_.Partitions().ChildrenOf(disk);
  ASSERT_EQ(kids.size(), 2u);
  FatVolume* volume = storage_.FileSystems().VolumeOn(kids[0]->Handle());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(static_cast<int>(volume->Geometry().type), static_cast<int>(GetParam()));
  EFI_FILE_PROTOCOL* root = Root(kids[0]->Handle());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Slurp(root, u"\\EFI\\BOOT\\BOOTX64.EFI"), Files().loader);

  auto fsi = Info(root, EFI_FILE_SYSTEM_INFO_ID);
  auto* info = reinterpret_cast<EFI_FILE_SYSTEM_INFO*>(fsi.data());
  EXPECT_EQ(info->Size, fsi.size());
  EXPECT_TRUE(info->ReadOnly);
  EXPECT_EQ(info->BlockSize, 512u);
  // With one 512-byte block per cluster, the size is that of the data clusters and leaves out the
  // FATs and other overhead.
  EXPECT_EQ(info->VolumeSize, uint64_t(volume->Geometry().cluster_count) * 512);
  EXPECT_LT(info->FreeSpace, info->VolumeSize);
  // The loader, the long-named file and the big file take 6 + 2 + 40 = 48 clusters, so some space
  // must be used, yet more than half of the volume has to remain free.
  EXPECT_GT(info->FreeSpace, info->VolumeSize / 2);
  EXPECT_EQ(std::u16string(info->VolumeLabel), u"ESP");
  root->Close(root);
}

// The suffix becomes part of the test name, as in Fat12, and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Types, FatThroughModel, testing::Values(Fat::k12, Fat::k16, Fat::k32),
                         [](const auto& i) { return "Fat" + std::to_string(static_cast<int>(i.param)); });

TEST_F(StorageModelTest, MbrDiskOnNvmeNamespace) {
  const auto& built = MbrDisk();
  auto nvme = PciPath({{0x1D, 0}, {0, 0}});
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(built.path, {.read_only = true}),
                                     {.device_path = NvmeNamespacePath(nvme, 1, 0x8877665544332211ull)});
  auto kids = storage_.Partitions().ChildrenOf(disk);
  ASSERT_EQ(kids.size(), 2u);
  // An MBR partition has no GUID of its own: both children carry the disk's signature and differ
  // in number and extent. The first has 0x1000 blocks, 2 MiB, from 0x800, so the second starts at
  // 0x1800. The namespace's 64-bit identifier is printed from its most significant byte down.
  EXPECT_EQ(PathText(kids[0]->Handle()),
            "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,88-77-66-55-44-33-22-11)/HD(1,MBR,0x11223344,0x800,0x1000)");
  EXPECT_EQ(PathText(kids[1]->Handle()),
            "PciRoot(0x0)/Pci(0x1D,0x0)/Pci(0x0,0x0)/NVMe(0x1,88-77-66-55-44-33-22-11)/HD(2,MBR,0x11223344,0x1800,0x800)");
  auto* hd = reinterpret_cast<const HARDDRIVE_DEVICE_PATH*>(
      LastNode(Get<EFI_DEVICE_PATH_PROTOCOL>(kids[0]->Handle(), EFI_DEVICE_PATH_PROTOCOL_GUID)));
  EXPECT_EQ(hd->MBRType, MBR_TYPE_PCAT);
  EXPECT_EQ(hd->SignatureType, SIGNATURE_TYPE_MBR);
  // The MBR type byte decides this: 0xEF is published as an EFI system partition, while 0x07 is
  // not.
  EXPECT_TRUE(Has(kids[0]->Handle(), EFI_PART_TYPE_EFI_SYSTEM_PART_GUID));
  EXPECT_FALSE(Has(kids[1]->Handle(), EFI_PART_TYPE_EFI_SYSTEM_PART_GUID));
  EFI_FILE_PROTOCOL* root = Root(kids[0]->Handle());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Slurp(root, u"\\EFI\\BOOT\\BOOTX64.EFI"), Files().loader);
  root->Close(root);
}

TEST_F(StorageModelTest, UsbStickWithoutPartitionTableIsOneRemovableFileSystem) {
  const auto& built = StickDisk();
  auto xhci = PciPath({{0x14, 0}});
  // The list gives the port numbers from the controller outwards, and each becomes one USB node:
  // {3, 1} turns into USB(0x3,0x0)/USB(0x1,0x0).
  EFI_HANDLE stick = storage_.AddUsbStick(DiskImage::OpenFile(built.path, {.read_only = true}), xhci, {3, 1});
  EXPECT_EQ(PathText(stick), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/USB(0x1,0x0)");
  auto* bio = Get<EFI_BLOCK_IO_PROTOCOL>(stick, EFI_BLOCK_IO_PROTOCOL_GUID);
  ASSERT_NE(bio, nullptr);
  EXPECT_TRUE(bio->Media->RemovableMedia);
  EXPECT_TRUE(bio->Media->ReadOnly);
  EXPECT_FALSE(bio->Media->LogicalPartition);
  // Without a partition table no child is made, and the file system is installed on the stick's
  // own handle.
  EXPECT_TRUE(storage_.Partitions().ChildrenOf(stick).empty());
  EFI_FILE_PROTOCOL* root = Root(stick);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Slurp(root, u"\\EFI\\BOOT\\BOOTX64.EFI"), Files().loader);
  root->Close(root);
}

TEST_F(StorageModelTest, DisksWaitForConnectWhenAskedTo) {
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(GptImage().path, {.read_only = true}),
                                     {.device_path = SataDiskPath(Ahci(), 1), .connect = false});
  EXPECT_TRUE(storage_.Partitions().ChildrenOf(disk).empty());
  EXPECT_TRUE(HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).empty());
  // The connect has to be recursive: the partition driver first makes the children, and the FAT
  // driver then binds to those. The two file systems are the ESP and the data partition.
  ASSERT_EQ(bs_->ConnectController(disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).size(), 2u);

  // A second disk at the same place cannot be added.
  EXPECT_THROW(storage_.AddDisk(DiskImage::OpenFile(GptImage().path, {.read_only = true}),
                                {.device_path = SataDiskPath(Ahci(), 1)}),
               std::runtime_error);
}

TEST_F(StorageModelTest, FileProtocolSemantics) {
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(GptImage().path, {.read_only = true}),
                                     {.device_path = SataDiskPath(Ahci(), 0)});
  EFI_FILE_PROTOCOL* root = Root(storage_.Partitions().ChildrenOf(disk)[0]->Handle());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Revision, EFI_FILE_PROTOCOL_REVISION2);

  // Root info: a directory with an empty name.
  auto ri = Info(root, EFI_FILE_INFO_ID);
  auto* rinfo = reinterpret_cast<EFI_FILE_INFO*>(ri.data());
  EXPECT_EQ(rinfo->Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
  EXPECT_EQ(rinfo->FileName[0], u'\0');

  // Directory reads: one EFI_FILE_INFO per call, the size needed when the buffer is short.
  EFI_FILE_PROTOCOL* efi = nullptr;
  ASSERT_EQ(root->Open(root, &efi, const_cast<CHAR16*>(u"EFI"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  UINTN size = 10;
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(efi->Read(efi, &size, buf.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 2 * 2);  // "." and its NUL
  // The read that was too short must not have consumed an entry, since this loop still expects "."
  // first.
  std::vector<std::u16string> names;
  for (;;) {
    // Read replaced size with the length of the last entry, so the full capacity is restored
    // before each call. A success with size 0 marks the end of the directory.
    size = buf.size();
    ASSERT_EQ(efi->Read(efi, &size, buf.data()), EFI_SUCCESS);
    if (size == 0) break;
    auto* fi = reinterpret_cast<EFI_FILE_INFO*>(buf.data());
    EXPECT_EQ(fi->Size, size);
    names.push_back(fi->FileName);
  }
  // The comparison includes the order: Tools comes before BOOT, so the entries are not sorted by
  // name.
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"Tools", u"BOOT"}));
  UINT64 pos = 0;
  // A directory has no byte position: the one seek it accepts is to 0, which restarts the listing,
  // as the next read shows by returning "." again.
  EXPECT_EQ(efi->GetPosition(efi, &pos), EFI_UNSUPPORTED);
  EXPECT_EQ(efi->SetPosition(efi, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(efi->SetPosition(efi, 0), EFI_SUCCESS);
  size = buf.size();
  ASSERT_EQ(efi->Read(efi, &size, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO*>(buf.data())->FileName), u".");

  // Relative paths with "." and "..", from a subdirectory.
  EFI_FILE_PROTOCOL* loader = nullptr;
  // Starting from EFI, this goes to EFI itself, down into Tools, back up to EFI and into BOOT. The
  // lookup ignores case, but the info below reports the name as stored.
  ASSERT_EQ(efi->Open(efi, &loader, const_cast<CHAR16*>(u".\\Tools\\..\\boot\\BOOTX64.efi"), EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  auto li = Info(loader, EFI_FILE_INFO_ID);
  auto* linfo = reinterpret_cast<EFI_FILE_INFO*>(li.data());
  EXPECT_EQ(linfo->FileSize, Files().loader.size());
  // Space is taken in whole clusters of 512 bytes: 3000 bytes need 6 of them, 6 * 512 = 3072.
  EXPECT_EQ(linfo->PhysicalSize, 3072u);
  EXPECT_EQ(std::u16string(linfo->FileName), u"BOOTX64.EFI");
  EXPECT_EQ(linfo->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_GE(linfo->ModificationTime.Year, 2020);

  // Positions: reads continue where the last stopped; past the end is a device error.
  uint8_t part[100];
  // Only 10 of the 100 bytes asked for are left after 2990. That is a short read with success, and
  // it leaves the position at the file size.
  ASSERT_EQ(loader->SetPosition(loader, 2990), EFI_SUCCESS);
  size = sizeof part;
  ASSERT_EQ(loader->Read(loader, &size, part), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(std::equal(part, part + 10, Files().loader.begin() + 2990));
  ASSERT_EQ(loader->GetPosition(loader, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 3000u);
  // All bits set is the special value that seeks to the end of the file, so the position reads
  // back as 3000 rather than as the value passed.
  ASSERT_EQ(loader->SetPosition(loader, ~0ull), EFI_SUCCESS);
  ASSERT_EQ(loader->GetPosition(loader, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 3000u);
  // Seeking past the end is accepted; it is the read from there that fails. At exactly 3000 a read
  // would succeed with 0 bytes, which is the end mark that Slurp relies on.
  ASSERT_EQ(loader->SetPosition(loader, 3001), EFI_SUCCESS);
  size = sizeof part;
  EXPECT_EQ(loader->Read(loader, &size, part), EFI_DEVICE_ERROR);

  // A file is not a directory to open from.
  EFI_FILE_PROTOCOL* none = nullptr;
  EXPECT_EQ(loader->Open(loader, &none, const_cast<CHAR16*>(u"x"), EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The volume is read-only.
  EXPECT_EQ(root->Open(root, &none, const_cast<CHAR16*>(u"\\EFI\\BOOT\\BOOTX64.EFI"),
                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(root->Open(root, &none, const_cast<CHAR16*>(u"\\new.txt"),
                       EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_WRITE_PROTECTED);
  // Write without read is not a valid open mode, and this is reported ahead of the volume being
  // read-only.
  EXPECT_EQ(root->Open(root, &none, const_cast<CHAR16*>(u"\\x"), EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);
  size = 1;
  // The same write gets different answers: a file is refused because the volume is read-only, a
  // directory because it cannot be written through this call at all.
  EXPECT_EQ(loader->Write(loader, &size, part), EFI_WRITE_PROTECTED);
  EXPECT_EQ(efi->Write(efi, &size, part), EFI_UNSUPPORTED);
  EFI_GUID label_id = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;
  auto label = Info(root, label_id);
  // This information type is just the NUL-terminated label, with no header in front of it.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(label.data())), u"ESP");
  EFI_GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // The buffer is large enough, so the unknown type is what makes the call fail.
  size = buf.size();
  EXPECT_EQ(root->GetInfo(root, &unknown, &size, buf.data()), EFI_UNSUPPORTED);

  // The asynchronous form completes at once and signals its event.
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(loader->SetPosition(loader, 0), EFI_SUCCESS);
  // The token starts as not ready, so the success checked below must have been written by ReadEx.
  // BufferSize goes in as the capacity and comes back as the number of bytes read.
  EFI_FILE_IO_TOKEN token{event, EFI_NOT_READY, sizeof part, part};
  ASSERT_EQ(loader->ReadEx(loader, &token), EFI_SUCCESS);
  EXPECT_EQ(token.Status, EFI_SUCCESS);
  EXPECT_EQ(token.BufferSize, sizeof part);
  EXPECT_EQ(bs_->CheckEvent(event), EFI_SUCCESS);
  bs_->CloseEvent(event);

  // Delete gives up the handle even when the file stays, so loader must be neither used nor closed
  // after this. The final count of zero depends on it.
  EXPECT_EQ(loader->Delete(loader), EFI_WARN_DELETE_FAILURE);  // and closed
  efi->Close(efi);
  root->Close(root);
  EXPECT_EQ(storage_.FileSystems().OpenFileCount(), 0u);
}

TEST_F(StorageModelTest, BlockAndDiskIoCheckTheirArguments) {
  const auto& built = GptImage();
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(built.path, {.read_only = true}),
                                     {.device_path = SataDiskPath(Ahci(), 0), .media_id = 7});
  auto* bio = Get<EFI_BLOCK_IO_PROTOCOL>(disk, EFI_BLOCK_IO_PROTOCOL_GUID);
  auto* dio = Get<EFI_DISK_IO_PROTOCOL>(disk, EFI_DISK_IO_PROTOCOL_GUID);
  ASSERT_TRUE(bio && dio);
  uint64_t last = bio->Media->LastBlock;
  EXPECT_EQ(last, built.size_bytes / 512 - 1);
  std::vector<uint8_t> buf(1024);
  // The disk was added with media id 7, so 6 is taken for a medium that is no longer there. Next
  // come a size that is no multiple of 512, a read that starts on the last block but runs one past
  // it, a start beyond the end, and a null buffer.
  EXPECT_EQ(bio->ReadBlocks(bio, 6, 0, 512, buf.data()), EFI_MEDIA_CHANGED);
  EXPECT_EQ(bio->ReadBlocks(bio, 7, 0, 100, buf.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(bio->ReadBlocks(bio, 7, last, 1024, buf.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bio->ReadBlocks(bio, 7, last + 1, 512, buf.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bio->ReadBlocks(bio, 7, last, 512, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bio->ReadBlocks(bio, 7, last, 512, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(bio->WriteBlocks(bio, 7, 0, 512, buf.data()), EFI_WRITE_PROTECTED);

  // Disk I/O at an odd offset across a block boundary.
  auto whole = ReadAll(built.path);
  std::vector<uint8_t> odd(700);
  ASSERT_EQ(dio->ReadDisk(dio, 7, 1 * 512 + 3, odd.size(), odd.data()), EFI_SUCCESS);
  // The read covers bytes 515 to 1214, so it takes part of block 1 and part of block 2.
  EXPECT_TRUE(std::equal(odd.begin(), odd.end(), whole.begin() + 515));
  EXPECT_EQ(dio->ReadDisk(dio, 7, built.size_bytes - 10, 11, odd.data()), EFI_INVALID_PARAMETER);
  // Adding 11 to this offset wraps round to 5, so a bounds check that simply compared the sum with
  // the disk size would let it through.
  EXPECT_EQ(dio->ReadDisk(dio, 7, ~0ull - 5, 11, odd.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dio->ReadDisk(dio, 8, 0, 11, odd.data()), EFI_MEDIA_CHANGED);
}

TEST_F(StorageModelTest, WritableDiskWritesThroughPartitionOffsets) {
  storage_test::GptDisk table;
  table.blocks = 4096;
  // Both block numbers are inclusive: the partition runs from block 100 to block 199.
  table.parts = {{kDataType, 100, 199, 1}};
  table.Build();
  // The test keeps its own reference to the image, so it can read the bytes underneath the drivers
  // after writing through the partition.
  auto image = DiskImage::FromBytes(table.bytes);
  EFI_HANDLE disk = storage_.AddDisk(image, {.device_path = SataDiskPath(Ahci(), 4)});
  auto kids = storage_.Partitions().ChildrenOf(disk);
  ASSERT_EQ(kids.size(), 1u);
  auto* dio = Get<EFI_DISK_IO_PROTOCOL>(kids[0]->Handle(), EFI_DISK_IO_PROTOCOL_GUID);
  ASSERT_NE(dio, nullptr);
  const char msg[] = "written through the partition";
  // The 30 bytes, NUL included, start 2 bytes before the end of the partition's first block and
  // run into the second. In the image they land at 100 * 512 + 510 = 51710.
  ASSERT_EQ(dio->WriteDisk(dio, 1, 510, sizeof msg, const_cast<char*>(msg)), EFI_SUCCESS);
  std::vector<uint8_t> back(sizeof msg);
  ASSERT_TRUE(image->Read(100 * 512 + 510, back));
  EXPECT_EQ(std::memcmp(back.data(), msg, sizeof msg), 0);
  // The bytes around the write are untouched.
  std::vector<uint8_t> before(1);
  ASSERT_TRUE(image->Read(100 * 512 + 509, before));
  EXPECT_EQ(before[0], 0);
}

TEST_F(StorageModelTest, FourKilobyteBlocks) {
  storage_test::GptDisk table;
  table.block_size = 4096;
  table.blocks = 512;
  table.parts = {{EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, 16, 79, 9}};
  table.Build();
  // The block size has to be given to the image as well as to the table, or the two would disagree
  // about where the blocks lie.
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::FromBytes(table.bytes, {.block_size = 4096}),
                                     {.device_path = NvmeNamespacePath(PciPath({{2, 0}}), 1, 0)});
  auto kids = storage_.Partitions().ChildrenOf(disk);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0]->Media().BlockSize, 4096u);
  // Blocks 16 to 79 make 64 blocks, so the last one is 63. The path counts in the disk's own
  // 4096-byte blocks too: start 0x10, length 0x40.
  EXPECT_EQ(kids[0]->Media().LastBlock, 63u);
  EXPECT_NE(PathText(kids[0]->Handle()).find(",0x10,0x40)"), std::string::npos) << PathText(kids[0]->Handle());
}

TEST_F(StorageModelTest, DisconnectRemovesChildrenAndStalesOpenFiles) {
  EFI_HANDLE disk = storage_.AddDisk(DiskImage::OpenFile(GptImage().path, {.read_only = true}),
                                     {.device_path = SataDiskPath(Ahci(), 0)});
  EFI_FILE_PROTOCOL* root = Root(storage_.Partitions().ChildrenOf(disk)[0]->Handle());
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(bs_->DisconnectController(disk, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(storage_.Partitions().ChildrenOf(disk).empty());
  EXPECT_TRUE(HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).empty());
  // The one left is the disk's own block I/O; those of the two partitions went with their handles.
  EXPECT_EQ(HandlesWith(EFI_BLOCK_IO_PROTOCOL_GUID).size(), 1u);
  EFI_FILE_PROTOCOL* f = nullptr;
  // The root was opened before the disconnect and must remain callable until it is closed: it
  // answers with an error instead of touching the volume that is gone, and Close still succeeds
  // and lowers the count.
  EXPECT_EQ(root->Open(root, &f, const_cast<CHAR16*>(u"EFI"), EFI_FILE_MODE_READ, 0), EFI_MEDIA_CHANGED);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  EXPECT_EQ(storage_.FileSystems().OpenFileCount(), 0u);

  ASSERT_EQ(bs_->ConnectController(disk, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID).size(), 2u);
}

TEST_F(StorageModelTest, MediaChangeOnUsbStickReconnects) {
  auto xhci = PciPath({{0x14, 0}});
  EFI_HANDLE stick = storage_.AddUsbStick(DiskImage::OpenFile(StickDisk().path, {.read_only = true}), xhci, {2});
  EFI_FILE_PROTOCOL* root = Root(stick);
  ASSERT_NE(root, nullptr);
  DiskDevice* dev = storage_.Disk(stick);
  ASSERT_NE(dev, nullptr);
  UINT32 old_id = dev->Media().MediaId;

  // A null image takes the medium out. The file system leaves the handle, while the stick and its
  // block I/O stay.
  ASSERT_EQ(dev->ChangeMedia(nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Has(stick, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  EFI_FILE_PROTOCOL* f = nullptr;
  EXPECT_EQ(root->Open(root, &f, const_cast<CHAR16*>(u"EFI"), EFI_FILE_MODE_READ, 0), EFI_MEDIA_CHANGED);
  auto* bio = Get<EFI_BLOCK_IO_PROTOCOL>(stick, EFI_BLOCK_IO_PROTOCOL_GUID);
  uint8_t block[512];
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, 512, block), EFI_NO_MEDIA);

  ASSERT_EQ(dev->ChangeMedia(DiskImage::OpenFile(StickDisk().path, {.read_only = true})), EFI_SUCCESS);
  // Taking the medium out and putting one in each raise the id by one, even though the same image
  // comes back.
  EXPECT_EQ(dev->Media().MediaId, old_id + 2);
  // A new root is needed, as the old one was opened on the volume that left with the medium. The
  // old handle still has to be closed, which happens last.
  EFI_FILE_PROTOCOL* again = Root(stick);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Slurp(again, u"\\EFI\\BOOT\\BOOTX64.EFI"), Files().loader);
  again->Close(again);
  root->Close(root);
}

}  // namespace

namespace {

// Two storage models in one platform (a machine's SATA disks and a USB stick component, say):
// either driver may bind the other model's disks, and whichever model goes first takes its
// drivers off every controller before it is freed, so the other model's teardown reaches no
// freed driver and still finds its own disks whole.
class TwoStorageModels : public testing::TestWithParam<bool> {};

TEST_P(TwoStorageModels, EndInEitherOrderWithoutReachingAFreedDriver) {
  sim::Platform platform;
  // Held by pointer so that the test can choose which model is destroyed first.
  auto first = std::make_unique<StorageModel>(platform);
  auto second = std::make_unique<StorageModel>(platform);
  EFI_HANDLE a = first->AddDisk(DiskImage::OpenFile(GptImage().path, {.read_only = true}),
                                {.device_path = SataDiskPath(Ahci(), 0)});
  EFI_HANDLE b = second->AddDisk(DiskImage::OpenFile(GptImage().path, {.read_only = true}),
                                 {.device_path = SataDiskPath(Ahci(), 1)});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // These are references to the pointers themselves, so reset() frees the chosen model. With true,
  // first goes, second stays, and the disk to check is b.
  auto& gone = GetParam() ? first : second;
  auto& kept = GetParam() ? second : first;
  EFI_HANDLE keptDisk = GetParam() ? b : a;
  gone.reset();
  // The remaining model's disk is connected again by its own drivers: partitions and volumes.
  {
    sim::ModelScope model(platform);
    platform.BootServices()->ConnectController(keptDisk, nullptr, nullptr, TRUE);
  }
  // The children are asked of the remaining model's own partition driver, so the count shows that
  // this driver has bound the disk, whichever driver held it before.
  EXPECT_EQ(kept->Partitions().ChildrenOf(keptDisk).size(), 2u);
  kept.reset();
}

INSTANTIATE_TEST_SUITE_P(Order, TwoStorageModels, testing::Bool(),
                         [](const auto& i) { return i.param ? "FirstGoesFirst" : "SecondGoesFirst"; });

}  // namespace
