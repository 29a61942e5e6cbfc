// The origin rules as one table: each case builds the devices a path runs through, starts the
// driver, and classifies the path.
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "imgsec/image_origin.h"
#include "sim/devices/storage/storage.h"
#include "tests/imgsec/imgsec_world.h"

namespace imgsec_test {
namespace {

using sim::loader::DevicePathBuilder;
using Bytes = std::vector<uint8_t>;

// kMainFv is the name kTrustedMain trusts, kInnerFv is used for volumes judged through a parent or
// a HOB, and kOtherFv serves where a second name is needed.
constexpr EFI_GUID kMainFv = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOtherFv = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kInnerFv = {0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 10}};
constexpr EFI_GUID kDriverFile = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr EFI_GUID kCapsuleFile = {0xDDDDDDDD, 0xEEEE, 0xFFFF, {8, 8, 8, 8, 8, 8, 8, 8}};

// The length counts the 4-byte header plus the body, low byte first. The high byte is fixed at 0,
// so a body may hold at most 251 bytes; the 33-byte MAC body gives length 37.
Bytes Node(uint8_t type, uint8_t subType, Bytes body) {
  Bytes n{type, subType, static_cast<uint8_t>(body.size() + 4), 0};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
// The path must end in a 4-byte end node, which is dropped before the new node is appended and the
// path closed again. A bare Node result has no end node and would lose real bytes here; a result
// of Join can be passed in again.
Bytes Join(const Bytes& path, const Bytes& node) {
  Bytes out(path.begin(), path.end() - 4);
  out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), {0x7F, 0xFF, 4, 0});
  return out;
}
// A 32-byte address field, padded with zeros, is followed by one byte for the interface type.
Bytes MacNode() {
  Bytes body(33, 0);
  body[0] = 0x52;
  body[32] = 1;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}
// The body has room for one unit more than the name and starts as zeros, so the text is
// terminated. The 6 characters of \a.efi give a 14-byte body and an 18-byte node. Node's limit
// allows names of up to 124 characters.
Bytes FileNode(std::u16string_view name) {
  Bytes body((name.size() + 1) * 2, 0);
  std::memcpy(body.data(), name.data(), name.size() * 2);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}
Bytes FvFileNode(const EFI_GUID& g) {
  Bytes body(16);
  std::memcpy(body.data(), &g, 16);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, body);
}

// The storage model is built on world's platform, so it is declared second: members are destroyed
// in reverse order and the model goes first.
struct Rig {
  World world;
  std::unique_ptr<sim::storage::StorageModel> storage;
};

// One row of the table. Setup builds its devices in the Rig it is given, so both tests that run
// over the table start from a new world. Whether a device is added before or after StartDriver is
// part of the case.
struct OriginCase {
  const char* Name;
  UINT32 Expected;
  std::function<Bytes(Rig&)> Setup;  // returns the image's path; the driver is started inside
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in place
// of the struct's bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.Name; }

const FlashAreaRecord kTrustedMain{kMainFv, 0, 0x1000, FLASH_AREA_TRUSTED};

const OriginCase kCases[] = {
    {"embedded option ROM is trusted firmware", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       r.world.StartDriver();
       return r.world.AddOptionRom({.Device = 2, .EmbeddedRom = true}, Bytes(64, 0x55)).ImagePath(0);
     }},
    {"add-in option ROM", ORIGIN_OPTION_ROM,
     [](Rig& r) {
       r.world.StartDriver();
       return r.world.AddOptionRom({.Device = 3}, Bytes(64, 0x55)).ImagePath(0);
     }},
    {"node between the PCI node and the offset node", ORIGIN_UNKNOWN,
     [](Rig& r) {
       r.world.StartDriver();
       // The ROM is embedded, as in the trusted case above, so the extra controller node is what
       // makes the result unknown. The path is put together by hand to place that node before the
       // offset node.
       auto& rom = r.world.AddOptionRom({.Device = 4, .EmbeddedRom = true}, Bytes(64, 0x55));
       Bytes p = Join(rom.DevicePath(), Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, {0, 0, 0, 0}));
       return Join(p, sim::optionrom::OffsetNode(0, 63));
     }},
    {"option ROM whose PCI attributes cannot be read", ORIGIN_UNKNOWN,
     [](Rig& r) {
       // The ROM is marked embedded as well, so a failed attribute read must not be taken as a
       // yes.
       r.world.StartDriver();
       return r.world.AddOptionRom({.Device = 5, .EmbeddedRom = true, .AttributesFail = true}, Bytes(64, 0))
           .ImagePath(0);
     }},
    {"file on a USB stick", ORIGIN_REMOVABLE_MEDIA,
     [](Rig& r) {
       r.world.StartDriver();
       const auto xhci = sim::storage::PciPath({{0x14, 0}});
       EFI_HANDLE stick = r.storage->AddUsbStick(sim::storage::DiskImage::FromBytes(Bytes(512 * 64, 0)), xhci, {1},
                                                 /*connect=*/false);
       (void)stick;
       // Built from the same controller and port as the stick, so the path leads to that device
       // and the handle is not needed.
       return Join(sim::storage::UsbDevicePath(xhci, {1}), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI"));
     }},
    {"file on an internal disk", ORIGIN_FIXED_MEDIA,
     [](Rig& r) {
       r.world.StartDriver();
       // The disk is added under this path and the file node is joined to the same one, so the
       // path leads to an existing block device. The next case has none and is unknown.
       const auto path = sim::storage::SataDiskPath(sim::storage::PciPath({{0x17, 0}}), 0);
       r.storage->AddDisk(sim::storage::DiskImage::FromBytes(Bytes(512 * 64, 0)), {.device_path = path, .connect = false});
       return Join(path, FileNode(u"\\EFI\\ubuntu\\shimx64.efi"));
     }},
    {"file path with no block device under it", ORIGIN_UNKNOWN,
     [](Rig& r) {
       r.world.StartDriver();
       return Join(sim::storage::PciPath({{0x1F, 2}}), FileNode(u"\\a.efi"));
     }},
    {"network boot (MAC) before any file path", ORIGIN_REMOVABLE_MEDIA,
     [](Rig& r) {
       // No block device is added here, so the answer has to come from the MAC node; the case
       // above shows a file path without one.
       r.world.StartDriver();
       return Join(Join(sim::storage::PciPath({{0x1C, 0}}), MacNode()), FileNode(u"\\pxe.efi"));
     }},
    // A volume already present when the driver starts is seen through the notification's first
    // signal: LocateHandle(ByRegisterNotify) hands out the handles that carried the protocol
    // before the registration too, as a DXE core does.
    {"file of a trusted volume", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       r.world.AddFlashAreas({kTrustedMain});
       auto& fv = r.world.AddVolume({.Name = kMainFv});
       r.world.StartDriver();
       return fv.FilePath(kDriverFile);
     }},
    {"file of a volume installed after the driver started", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       r.world.AddFlashAreas({kTrustedMain});
       r.world.StartDriver();
       return r.world.AddVolume({.Name = kMainFv}).FilePath(kDriverFile);
     }},
    {"file of a volume whose flash area is not trusted", ORIGIN_UNKNOWN,
     [](Rig& r) {
       // The record carries the volume's name but has flags 0, so a matching area alone is not
       // enough.
       r.world.AddFlashAreas({{kMainFv, 0, 0x1000, 0}});
       auto& fv = r.world.AddVolume({.Name = kMainFv});
       r.world.StartDriver();
       return fv.FilePath(kDriverFile);
     }},
    {"firmware file followed by another node", ORIGIN_UNKNOWN,
     [](Rig& r) {
       r.world.AddFlashAreas({kTrustedMain});
       auto& fv = r.world.AddVolume({.Name = kMainFv});
       r.world.StartDriver();
       return Join(fv.FilePath(kDriverFile), FileNode(u"x"));
     }},
    {"volume installed after ready to boot is never trusted", ORIGIN_UNKNOWN,
     [](Rig& r) {
       // The same steps as for the volume installed after the start, with the ready-to-boot signal
       // put in between.
       r.world.AddFlashAreas({kTrustedMain});
       r.world.StartDriver();
       r.world.SignalReadyToBoot();
       return r.world.AddVolume({.Name = kMainFv}).FilePath(kDriverFile);
     }},
    {"volume extracted from a file of a trusted volume (ParentHandle)", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       // The record names kMainFv, not the inner volume, whose trust has to come through its
       // Parent handle. The outer volume is added first because that handle is needed.
       r.world.AddFlashAreas({kTrustedMain});
       auto& outer = r.world.AddVolume({.Name = kMainFv});
       r.world.StartDriver();
       return r.world.AddVolume({.Name = kInnerFv, .Parent = outer.Handle()}).FilePath(kDriverFile);
     }},
    {"volume whose parent is not trusted", ORIGIN_UNKNOWN,
     [](Rig& r) {
       auto& outer = r.world.AddVolume({.Name = kOtherFv});
       r.world.StartDriver();
       return r.world.AddVolume({.Name = kInnerFv, .Parent = outer.Handle()}).FilePath(kDriverFile);
     }},
    {"volume described by a type 9 HOB naming a trusted volume", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       r.world.AddFlashAreas({kTrustedMain});
       r.world.AddVolume({.Name = kMainFv});
       // Built but not installed, so that its HOB can be added before the driver starts and the
       // volume then appears to a running driver.
       auto& inner = r.world.AddVolume({.Name = kInnerFv}, /*install=*/false);
       sim::firmware::AddFvHob2(r.world.Platform().Hobs(), inner, kMainFv, kCapsuleFile);
       r.world.StartDriver();
       inner.Install();
       return inner.FilePath(kDriverFile);
     }},
    {"volume described by a type 12 HOB of an extracted volume", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       r.world.AddFlashAreas({kTrustedMain});
       r.world.AddVolume({.Name = kMainFv});
       auto& inner = r.world.AddVolume({.Name = kInnerFv}, false);
       sim::firmware::AddFvHob3(r.world.Platform().Hobs(), inner, true, kMainFv, kCapsuleFile);
       r.world.StartDriver();
       inner.Install();
       return inner.FilePath(kDriverFile);
     }},
    {"type 12 HOB that is not of an extracted volume passes no trust", ORIGIN_UNKNOWN,
     [](Rig& r) {
       r.world.AddFlashAreas({kTrustedMain});
       r.world.AddVolume({.Name = kMainFv});
       auto& inner = r.world.AddVolume({.Name = kInnerFv}, false);
       // The false argument is the one difference from the case above, where the same HOB passes
       // trust on.
       sim::firmware::AddFvHob3(r.world.Platform().Hobs(), inner, false, kMainFv, kCapsuleFile);
       r.world.StartDriver();
       inner.Install();
       return inner.FilePath(kDriverFile);
     }},
    {"HOB naming the volume itself does not loop", ORIGIN_UNKNOWN,
     [](Rig& r) {
       // The HOB makes the volume its own parent, so a search that follows parents without a stop
       // would go round for ever. No flash area is added that could end it in trust.
       auto& self = r.world.AddVolume({.Name = kInnerFv}, false);
       sim::firmware::AddFvHob2(r.world.Platform().Hobs(), self, kInnerFv, kCapsuleFile);
       r.world.StartDriver();
       self.Install();
       return self.FilePath(kDriverFile);
     }},
    {"memory-mapped volume at the last address of a trusted area", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       // The volume's name differs from the record's, so the match has to be by address. The
       // record needs Base(), which is why the volume is built before the areas are added and
       // installed later.
       auto& fv = r.world.AddVolume({.Name = kOtherFv, .MemoryMapped = true}, false);
       // The area ends exactly at the volume's base: the range includes both ends.
       r.world.AddFlashAreas({{kMainFv, fv.Base() - 0x800, 0x800, FLASH_AREA_TRUSTED}});
       r.world.StartDriver();
       fv.Install();
       return fv.FilePath(kDriverFile);
     }},
    {"the firmware's load-file source", ORIGIN_TRUSTED_FIRMWARE,
     [](Rig& r) {
       r.world.StartDriver();
       // The installed protocols still point at these path bytes and at loadFile after the lambda
       // returns, so both are static. shellPath is assigned anew whenever Setup runs, which
       // happens once in each test of this case.
       static Bytes shellPath;
       Bytes body(16);
       std::memcpy(body.data(), &kFirmwareLoadFileNodeGuid, 16);
       shellPath = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, body);
       shellPath.insert(shellPath.end(), {0x7F, 0xFF, 4, 0});
       static EFI_LOAD_FILE_PROTOCOL loadFile{};
       EFI_HANDLE h = nullptr;
       sim::ModelScope model(r.world.Platform());
       r.world.Bs()->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, shellPath.data(),
                                                       &EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile,
                                                       static_cast<void*>(nullptr));
       return Join(shellPath, FvFileNode(kDriverFile));
     }},
    {"path with no node that has a rule", ORIGIN_UNKNOWN,
     [](Rig& r) {
       r.world.StartDriver();
       return sim::storage::PciPath({{0x2, 0}});
     }},
};

class OriginRules : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginRules, Classify) {
  Rig rig;
  rig.storage = std::make_unique<sim::storage::StorageModel>(rig.world.Platform());
  Bytes path = GetParam().Setup(rig);
  UINT32 origin;
  {
    sim::DriverScope driver(rig.world.Platform());
    origin = ClassifyImageOrigin(Dp(path));
  }
  EXPECT_EQ(origin, GetParam().Expected) << sim::DevicePathText(Dp(path));
  rig.storage.reset();
}

// Classification runs for every image: whatever rule decides, it asks the pool for nothing.
TEST_P(OriginRules, AllocatesNothing) {
  Rig rig;
  rig.storage = std::make_unique<sim::storage::StorageModel>(rig.world.Platform());
  Bytes path = GetParam().Setup(rig);
  sim::CallTrace& trace = rig.world.Platform().Trace();
  // The counters are read after Setup, which leaves out what the devices and the driver's start
  // allocate. Calls are compared as well as live allocations, because a buffer taken and freed
  // again during classification would leave the live number unchanged.
  const size_t live = rig.world.Platform().Memory().LiveDriverAllocations();
  const size_t pool = trace.Count("AllocatePool");
  const size_t pages = trace.Count("AllocatePages");
  const size_t frees = trace.Count("FreePool");
  {
    sim::DriverScope driver(rig.world.Platform());
    ClassifyImageOrigin(Dp(path));
  }
  EXPECT_EQ(trace.Count("AllocatePool"), pool);
  EXPECT_EQ(trace.Count("AllocatePages"), pages);
  EXPECT_EQ(trace.Count("FreePool"), frees);
  EXPECT_EQ(rig.world.Platform().Memory().LiveDriverAllocations(), live);
  rig.storage.reset();
}

// GoogleTest accepts letters, digits and underscores in a parameter name, so "file on a USB stick"
// becomes file_on_a_USB_stick. Two cases whose names differ in punctuation alone would collide,
// and such names must not be added.
INSTANTIATE_TEST_SUITE_P(Table, OriginRules, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* c = info.param.Name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
});

TEST(OriginRulesMisc, NullPathIsUnknown) {
  World world;
  world.StartDriver();
  EXPECT_EQ(ClassifyImageOrigin(nullptr), ORIGIN_UNKNOWN);
}

// A path whose nodes do not hold together is not walked: a zero-length node would name itself
// for ever, one of an unknown type has no rule.
TEST(OriginRulesMisc, APathThatDoesNotHoldTogetherIsUnknown) {
  World world;
  world.StartDriver();
  // Both arrays hold one node and an end node. The first node's length is 0, less than its own
  // 4-byte header; the second has a valid length of 4 but type 9.
  const uint8_t zeroLength[] = {1, 1, 0, 0, 0x7F, 0xFF, 4, 0};
  const uint8_t unknownType[] = {9, 1, 4, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(zeroLength)), ORIGIN_UNKNOWN);
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(unknownType)), ORIGIN_UNKNOWN);
}

// Trust is decided when a volume appears; the list only grows until ready to boot.
TEST(TrustedFvList, FrozenAtReadyToBoot) {
  World world;
  // Both names are trusted, so kOtherFv can be missing from the list only because it appears after
  // ready to boot.
  world.AddFlashAreas({kTrustedMain, {kOtherFv, 0, 0x1000, FLASH_AREA_TRUSTED}});
  world.AddVolume({.Name = kMainFv});
  world.StartDriver();
  EXPECT_EQ(gImageOrigin.TrustedFvCount, 1u);
  world.SignalReadyToBoot();
  auto& late = world.AddVolume({.Name = kOtherFv});
  EXPECT_EQ(gImageOrigin.TrustedFvCount, 1u);
  EXPECT_FALSE(InTrustedFvList(late.Handle()));
  // The handle can still be judged; it is just never listed.
  sim::DriverScope driver(world.Platform());
  EXPECT_TRUE(IsTrustedFv(late.Handle()));
}

// The eleventh trusted volume no longer fits in ten places, so the capacity becomes 20. The names
// differ in their first field, 0x1000 to 0x100A, and the volumes appear after the driver has
// started, so the list has to grow as they arrive.
TEST(TrustedFvList, GrowsByTenHandles) {
  World world;
  std::vector<FlashAreaRecord> areas;
  for (uint32_t i = 0; i < 11; ++i) areas.push_back({{0x1000 + i, 1, 1, {}}, 0, 0, FLASH_AREA_TRUSTED});
  world.AddFlashAreas(areas);
  world.StartDriver();
  for (uint32_t i = 0; i < 11; ++i) world.AddVolume({.Name = {0x1000 + i, 1, 1, {}}});
  EXPECT_EQ(gImageOrigin.TrustedFvCount, 11u);
  EXPECT_EQ(gImageOrigin.TrustedFvCapacity, 20u);
}

// The lookup has to find an ordinary and a memory-mapped volume alike, and gives null for
// kInnerFv, a name no volume here carries.
TEST(FindFvByName, MatchesTheLastNodeOnly) {
  World world;
  auto& plain = world.AddVolume({.Name = kMainFv});
  auto& mapped = world.AddVolume({.Name = kOtherFv, .MemoryMapped = true});
  world.StartDriver();
  sim::DriverScope driver(world.Platform());
  EXPECT_EQ(FindFvByName(&kMainFv), plain.Handle());
  EXPECT_EQ(FindFvByName(&kOtherFv), mapped.Handle());
  EXPECT_EQ(FindFvByName(&kInnerFv), nullptr);
}

}  // namespace
}  // namespace imgsec_test
