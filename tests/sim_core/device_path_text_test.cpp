// The model's device path text: the drivers' formatter behind one helper, bounded by the bytes it
// is given, and invisible to whatever driver context a test or an image has set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/image_context.h"
#include "sim/core/device_path_text.h"
#include "sim/core/platform.h"
#include "sim/devices/storage/device_paths.h"
#include "sim/loader/device_path_util.h"

namespace sim {
namespace {

using storage::PathBytes;

// The first three GUID fields are stored little-endian, so 1A 5E 4D 8D prints as 8D4D5E1A and 57
// 2F as 2F57, while the last eight bytes print in stored order. A formatter that copied the bytes
// straight through would fail the HD text below.
constexpr uint8_t kGuidBytes[16] = {0x1A, 0x5E, 0x4D, 0x8D, 0x57, 0x2F, 0x2B, 0x4C,
                                    0x9A, 0x61, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65};
constexpr EFI_GUID kVolume = {0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
constexpr EFI_GUID kFile = {0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

PathBytes EspOnSata() {
  storage::HardDriveNodeFields hd;
  hd.partition_number = 1;
  hd.start_lba = 0x800;
  hd.block_count = 0x17800;
  std::copy(std::begin(kGuidBytes), std::end(kGuidBytes), hd.signature);
  // The inner Append runs first, so the nodes end up as PCI, SATA, partition, which is the order
  // the text must show.
  return storage::Append(storage::Append(storage::PciPath({{0x17, 0}}), storage::SataNode(0)),
                         storage::HardDriveNode(hd));
}

PathBytes WithFile(const PathBytes& path, std::u16string_view file) {
  return loader::DevicePathBuilder().Append(loader::AsDevicePath(path)).File(file).End();
}

struct TextCase {
  const char* Name;
  PathBytes Path;
  std::string Text;
};

TEST(DevicePathTextTest, StandardFormsOfTheModelsPaths) {
  const std::string esp = "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,8D4D5E1A-2F57-4C2B-9A61-102132435465,"
                          "0x800,0x17800)";
  // The last four bytes of a path are its end node: type, subtype and a two-byte length. Size
  // minus 3 is therefore the subtype, and changing it turns the end of the path into a separator
  // between instances. The second path brings its own end node, which closes the whole.
  PathBytes twoInstances = storage::PciPath({{0x17, 0}});
  twoInstances[twoInstances.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  const PathBytes second = storage::PciPath({{0x1F, 2}});
  twoInstances.insert(twoInstances.end(), second.begin(), second.end());
  const std::vector<TextCase> cases = {
      {"end only", storage::EndPath(), ""},
      {"partition", EspOnSata(), esp},
      {"loader on a partition", WithFile(EspOnSata(), u"\\EFI\\BOOT\\BOOTX64.EFI"), esp + "/\\EFI\\BOOT\\BOOTX64.EFI"},
      {"firmware file", loader::DevicePathBuilder().FvVol(kVolume).FvFile(kFile).End(),
       "Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(462CAA21-7614-4503-836E-8AB6F4662331)"},
      {"two instances", twoInstances, "PciRoot(0x0)/Pci(0x17,0x0),PciRoot(0x0)/Pci(0x1F,0x2)"},
  };
  // Both overloads must agree: one takes the byte vector and knows its size, the other gets just a
  // pointer here and has to rely on the end node.
  for (const TextCase& c : cases) {
    EXPECT_EQ(DevicePathText(c.Path), c.Text) << c.Name;
    EXPECT_EQ(DevicePathText(loader::AsDevicePath(c.Path)), c.Text) << c.Name;
  }
}

TEST(DevicePathTextTest, MalformedPathsAreNamedNotRead) {
  // Bytes 2 and 3 of a node are the low and high halves of its length, header included. A length
  // of 2 is below the 4-byte header, and a walker that trusted it would step into the middle of
  // the node.
  PathBytes shortNode = EspOnSata();
  shortNode[2] = 2;  // the first node claims less than its own header
  shortNode[3] = 0;
  PathBytes noEnd = EspOnSata();
  noEnd.resize(noEnd.size() - 4);  // cut before the end node: nothing past the vector is read
  PathBytes overlong = EspOnSata();
  overlong[overlong.size() - 2] = 8;  // the end node claims bytes the path does not have
  // An empty vector is malformed because it lacks even an end node, unlike the "end only" case
  // above, which is valid and gives an empty string.
  for (const PathBytes& p : {shortNode, noEnd, overlong, PathBytes{}}) EXPECT_EQ(DevicePathText(p), "(malformed)");
  // The cast picks the pointer overload. A null path has its own text, distinct from a malformed
  // one.
  EXPECT_EQ(DevicePathText(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(nullptr)), "(none)");
  const PathBytes esp = EspOnSata();
  // The path itself is intact, but the size passed in cuts one byte off the end node, so the bound
  // has to win over the contents.
  EXPECT_EQ(DevicePathText(loader::AsDevicePath(esp), esp.size() - 1), "(malformed)");
}

TEST(DevicePathTextTest, LeavesTheDriverContextAsItWasAndCallsNoService) {
  Platform platform;
  UtilityLayerInit(platform.CoreImageHandle(), platform.SystemTable());
  // A copy, so that the later comparisons see any change to the global. The trace length is taken
  // after initialisation for the same reason: what follows is measured against it.
  const ImageContext before = gImage;
  const size_t calls = platform.Trace().Entries().size();
  EXPECT_NE(DevicePathText(EspOnSata()), "");
  EXPECT_EQ(gImage.BootServices, before.BootServices);
  EXPECT_EQ(gImage.SystemTable, before.SystemTable);
  EXPECT_EQ(platform.Trace().Entries().size(), calls);
  UtilityLayerInit(nullptr, nullptr);
  // With both context pointers null, the formatter can't be borrowing the driver's tables. The
  // rfind call with position 0 tests for a prefix.
  EXPECT_EQ(DevicePathText(EspOnSata()).rfind("PciRoot(0x0)/", 0), 0u);  // no platform at all
}

}  // namespace
}  // namespace sim
