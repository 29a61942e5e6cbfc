// The update image reader over exact-size copies of built images (ASan reports any read past
// the last byte): region lines, the order line, and the walk over the packages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootmgr/update/update_image.h"
#include "common/image_context.h"
#include "sim/core/platform.h"
#include "sim/services/bios_guard/update_image_builder.h"

namespace {

using namespace sim::bios_guard;
using Bytes = std::vector<uint8_t>;

// A heap block of exactly the image's size.
struct Exact {
  // The members initialize in declaration order, size before data. An empty image still gets a
  // one-byte block, but size stays 0, so the reader covers no bytes; the copy is skipped because
  // data() of an empty vector may be null.
  explicit Exact(const Bytes& bytes) : size(bytes.size()), data(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  // The reader points into this block and owns nothing, so the Exact must outlive every use of it.
  ByteReader Reader() const { return ByteReader(data.get(), size); }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Holds one platform per test, so pool counts and injected faults start fresh with each test. The
// member is built before the constructor body, which hands its system table to the utility layer.
class UpdateImageTest : public ::testing::Test {
 protected:
  UpdateImageTest() { UtilityLayerInit(nullptr, platform_.SystemTable()); }

  // The image copy is freed on return while the tests go on to read the names in the table, so
  // those names have to be the table's own storage. A name pointing into the image would be a read
  // of freed memory.
  EFI_STATUS Parse(const Bytes& image, FlashRegionTable* table) {
    Exact exact(image);
    sim::DriverScope driver(platform_);
    return ParseFlashRegions(exact.Reader(), table);
  }
  // The buffer is not initialized; just the first 2 * pairs bytes are copied out, so one pair
  // gives two bytes. Since pairs starts at 0, an empty result after a failure also shows that the
  // decoder did not report pairs along with its error.
  EFI_STATUS Decode(const Bytes& image, Bytes* order) {
    Exact exact(image);
    UINT8 bytes[kMaxOrderBytes];
    UINTN pairs = 0;
    const EFI_STATUS status = DecodeUpdateOrder(exact.Reader(), bytes, &pairs);
    order->assign(bytes, bytes + 2 * pairs);
    return status;
  }

  sim::Platform platform_;
};

UpdateImageSpec Spec(std::vector<std::string> regions) {
  UpdateImageSpec spec;
  spec.Regions = std::move(regions);
  return spec;
}

// FirstPackage is a running sum in which a count of 0 advances by one: 0, then 0 + 2 = 2, then 2 +
// 1 = 3, then 3 + 3 = 6. TotalPackages adds the plain counts, 2 + 0 + 3 + 7 = 12, so the two must
// not be derived from each other.
TEST_F(UpdateImageTest, RegionLinesGiveNamesTypesCountsAndFirstPackages) {
  FlashRegionTable table;
  ASSERT_EQ(Parse(BuildUpdateImage(Spec({"1 BIOS 2", "2 ME 0", "9 EC   3 trailing words", "1 X12 007"})), &table),
            EFI_SUCCESS);
  ASSERT_EQ(table.Count, 4u);
  struct Want {
    const char* name;
    UINT8 type, count, first;
  } const want[] = {{"BIOS", 1, 2, 0}, {"ME", 2, 0, 2}, {"EC", 9, 3, 3}, {"X12", 1, 7, 6}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(table.Regions[i].Name, want[i].name);
    EXPECT_EQ(table.Regions[i].NameLength, std::strlen(want[i].name));
    EXPECT_EQ(table.Regions[i].Type, want[i].type);
    EXPECT_EQ(table.Regions[i].PackageCount, want[i].count);
    EXPECT_EQ(table.Regions[i].FirstPackage, want[i].first);  // a count of 0 still takes one slot
  }
  EXPECT_EQ(table.TotalPackages, 12u);  // the 0 adds nothing here
}

// In "257 A 1" the type is too large for a byte and becomes the unparsed value, yet the line is
// kept. Its name begins at index 2, which is the '7', and ends at the next blank.
TEST_F(UpdateImageTest, NumbersThatDoNotFitEightBitsDoNotParse) {
  FlashRegionTable table;
  // The name always starts two characters into the line, whatever the type's length.
  ASSERT_EQ(Parse(BuildUpdateImage(Spec({"257 A 1", "1 B x"})), &table), EFI_SUCCESS);
  ASSERT_EQ(table.Count, 2u);
  EXPECT_EQ(table.Regions[0].Type, kUnparsedRegionNumber);
  EXPECT_STREQ(table.Regions[0].Name, "7");
  EXPECT_EQ(table.Regions[1].PackageCount, 0u);  // no digits: 0, as the decimal reader gives
  FlashRegionTable big;
  EXPECT_EQ(Parse(BuildUpdateImage(Spec({"1 A 256"})), &big), EFI_INVALID_PARAMETER);  // 255 > 108
}

TEST_F(UpdateImageTest, MalformedRegionTextIsRefused) {
  std::vector<std::string> fifty(50, "1 R 1");
  // Counts of 0 keep the package total at 0, so the 51st line is refused for the number of lines
  // alone.
  std::vector<std::string> fiftyOne(51, "1 R 0");
  // 100 + 8 = 108 is the largest total accepted; 100 + 9 below is one over. Both use two lines,
  // far from the line limit.
  std::vector<std::string> packages108 = {"1 A 100", "1 B 8"};
  std::vector<std::string> packages109 = {"1 A 100", "1 B 9"};
  struct Case {
    const char* what;
    UpdateImageSpec spec;
    EFI_STATUS want;
    size_t regions;
  };
  UpdateImageSpec badSignature = Spec({"1 A 1"});
  badSignature.Signature = "_ZELPFAX";
  UpdateImageSpec unterminated = Spec({"1 A 1"});
  // The tail follows the regular lines without a line end, so the parser meets the end of the text
  // while still reading this line's count.
  unterminated.TextTail = "1 B 1";
  UpdateImageSpec noBlank = Spec({});
  noBlank.TextTail = "1 NAME";
  UpdateImageSpec cut = Spec({"1 A 1", "1 BIOS 1"});
  // With no packages the image ends where the text ends. Three bytes less removes the two-byte
  // line end and the count digit, but leaves the name and its blank, which is why the second
  // region is still counted.
  cut.HeaderSize = static_cast<uint32_t>(BuildUpdateImage(cut).size() - 3);  // the limit cuts the last line
  UpdateImageSpec hugeHeader = Spec({"1 A 1"});
  hugeHeader.HeaderSize = 0xFFFFFFF0;  // the text ends with the image
  UpdateImageSpec onlyFirstLine = Spec({});
  onlyFirstLine.Order = "0000";
  std::vector<Case> cases = {
      {"50 lines", Spec(fifty), EFI_SUCCESS, 50},
      {"51 lines", Spec(fiftyOne), EFI_INVALID_PARAMETER, 50},
      {"108 packages", Spec(packages108), EFI_SUCCESS, 2},
      {"109 packages", Spec(packages109), EFI_INVALID_PARAMETER, 2},
      {"bad signature", badSignature, EFI_INVALID_PARAMETER, 0},
      {"last line without its end", unterminated, EFI_INVALID_PARAMETER, 2},
      {"name without a blank", noBlank, EFI_INVALID_PARAMETER, 0},
      {"header size cuts a line", cut, EFI_INVALID_PARAMETER, 2},
      {"header size past the image", hugeHeader, EFI_SUCCESS, 1},
      {"no region line", onlyFirstLine, EFI_SUCCESS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlashRegionTable table;
    EXPECT_EQ(Parse(BuildUpdateImage(c.spec), &table), c.want);
    // The count is checked after failures too: regions whose names were already stored stay in the
    // table. For 109 packages it is 2, so the total is refused after both regions were recorded.
    EXPECT_EQ(table.Count, c.regions);
  }
}

TEST_F(UpdateImageTest, TextWithoutAnyLineEndIsRefused) {
  Bytes image = BuildUpdateImage(Spec({}));
  // With no regions and no packages, the two bytes of the line end are the last ones in the image.
  image.resize(image.size() - 2);  // drop the first line's end
  FlashRegionTable table;
  EXPECT_EQ(Parse(image, &table), EFI_INVALID_PARAMETER);
  for (size_t size : {size_t{0}, size_t{3}, size_t{12}, size_t{16}}) {
    SCOPED_TRACE(size);
    Bytes shorter(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
    FlashRegionTable t;
    EXPECT_EQ(Parse(shorter, &t), EFI_INVALID_PARAMETER);
  }
}

// Each region name takes one pool allocation, so failing the k-th leaves k - 1 regions: 0, 1 and
// 2. The inner block matters, because the table's destructor must release those names before the
// pool count is compared.
TEST_F(UpdateImageTest, ExhaustedPoolEndsTheParseWithoutLeaks) {
  const Bytes image = BuildUpdateImage(Spec({"1 A 1", "1 B 1", "1 C 1"}));
  const size_t before = platform_.Memory().LivePoolAllocations();
  for (uint64_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    {
      platform_.Faults().FailPoolAllocation(k);
      FlashRegionTable table;
      EXPECT_EQ(Parse(image, &table), EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(table.Count, k - 1);
      platform_.Faults().Clear();
    }
    EXPECT_EQ(platform_.Memory().LivePoolAllocations(), before);
  }
}

// Two digits make a byte and two bytes make a pair, with leftovers dropped: "0001F" gives 00 01,
// and "000102" gives one pair. 1024 digits give 512 bytes, or 256 pairs; 1025 still give 512,
// while 1026 would need 513 and are refused.
TEST_F(UpdateImageTest, OrderLineDecodesIntoPairs) {
  std::string digits1024(1024, 'A'), digits1025(1025, 'b'), digits1026(1026, '0');
  struct Case {
    const char* what;
    std::string order;
    EFI_STATUS want;
    size_t bytes;
  } const cases[] = {
      {"two pairs", OrderLine({{0xAA, 1}, {0xBB, 0}}), EFI_SUCCESS, 4},
      {"empty", "", EFI_SUCCESS, 0},
      {"odd digit ignored", "0001F", EFI_SUCCESS, 2},
      {"odd byte not a pair", "000102", EFI_SUCCESS, 2},
      {"lower case digits", "0a0b0c0d", EFI_SUCCESS, 4},
      {"1024 digits", digits1024, EFI_SUCCESS, 512},
      {"1025 digits", digits1025, EFI_SUCCESS, 512},
      {"1026 digits", digits1026, EFI_ABORTED, 0},
      {"not hexadecimal", "00G1", EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateImageSpec spec = Spec({"1 A 1"});
    spec.Order = c.order;
    Bytes order;
    EXPECT_EQ(Decode(BuildUpdateImage(spec), &order), c.want);
    EXPECT_EQ(order.size(), c.bytes);
  }
  // The table above checks sizes; this checks the byte values and that pairs keep their order in
  // the text.
  UpdateImageSpec spec = Spec({});
  spec.Order = OrderLine({{0xAA, 1}, {0xBB, 0}});
  Bytes order;
  ASSERT_EQ(Decode(BuildUpdateImage(spec), &order), EFI_SUCCESS);
  EXPECT_EQ(order, (Bytes{0xAA, 1, 0xBB, 0}));
}

TEST_F(UpdateImageTest, UnusableOrderLines) {
  UpdateImageSpec badMarker = Spec({"1 A 1"});
  // A difference this far into the marker must still be noticed, so comparing just its beginning
  // would not do.
  badMarker.Marker[36] = 'X';
  UpdateImageSpec badSignature = Spec({"1 A 1"});
  // The same letters in lower case are refused, so the signature comparison is case-sensitive.
  badSignature.Signature = "_zelpfat";
  UpdateImageSpec cut = Spec({});
  cut.Order = "00010002";
  const Bytes cutImage = BuildUpdateImage(cut);
  // More characters in the line than H: refused. A line that ends past H but has no more
  // characters than H is read.
  UpdateImageSpec longLine = Spec({});
  longLine.Order = "00010002";
  // The line has 8 digits, one more than this limit of 7; with the 60 set below, 8 is within the
  // limit.
  longLine.HeaderSize = 7;
  UpdateImageSpec endsPastH = Spec({});
  endsPastH.Order = "00010002";
  endsPastH.HeaderSize = 60;
  struct Case {
    const char* what;
    Bytes image;
    EFI_STATUS want;
  } const cases[] = {
      {"marker", BuildUpdateImage(badMarker), EFI_INVALID_PARAMETER},
      {"signature", BuildUpdateImage(badSignature), EFI_INVALID_PARAMETER},
      {"more characters than H", BuildUpdateImage(longLine), EFI_ABORTED},
      {"line end past H, its length within H", BuildUpdateImage(endsPastH), EFI_SUCCESS},
      {"image ends inside the marker", Bytes(cutImage.begin(), cutImage.begin() + 40), EFI_INVALID_PARAMETER},
      {"image ends inside the line", Bytes(cutImage.begin(), cutImage.begin() + 58), EFI_ABORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes order;
    EXPECT_EQ(Decode(c.image, &order), c.want);
    if (c.want == EFI_SUCCESS) EXPECT_EQ(order, (Bytes{0, 1, 0, 2}));
    else EXPECT_TRUE(order.empty());
  }
}

TEST_F(UpdateImageTest, PackagesAreFoundByWalkingFromTheHeaderEnd) {
  UpdateImageSpec spec = Spec({"1 A 3"});
  spec.Packages = {MakePackage(1, 0, 0), MakePackage(2, 7, 100), MakePackage(3, 33, 1)};
  const Bytes image = BuildUpdateImage(spec);
  Exact exact(image);
  // The header end is found by subtracting the whole packages, certificates included, from the
  // image size. This gives an expected start that does not depend on the reader's own walk.
  const size_t h = image.size() - spec.Packages[0].size() - spec.Packages[1].size() - spec.Packages[2].size();
  size_t offset = h;
  for (UINTN n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    ByteReader package;
    ASSERT_EQ(LocateUpdatePackage(exact.Reader(), n, &package), EFI_SUCCESS);
    // The located package is a view into the image, not a copy, so it is valid only while exact
    // lives.
    EXPECT_EQ(package.Data(), exact.data.get() + offset);
    EXPECT_EQ(Bytes(package.Data(), package.Data() + package.Size()), spec.Packages[n]);
    // The body leaves out the certificate: 48 bytes plus script and data. The second package gives
    // 48 + 7 + 100 = 155, yet the walk must step over its certificate as well.
    EXPECT_EQ(UpdatePackageBodySize(package), PackageBody(spec.Packages[n]).size());
    offset += spec.Packages[n].size();
  }
  ByteReader none;
  // Index 3 starts exactly at the end of the image, and the output reader must stay empty.
  EXPECT_EQ(LocateUpdatePackage(exact.Reader(), 3, &none), EFI_NOT_FOUND);
  EXPECT_TRUE(none.Empty());
}

TEST_F(UpdateImageTest, PackagesThatLeaveTheImageAreNotFound) {
  UpdateImageSpec spec = Spec({"1 A 2"});
  spec.Packages = {MakePackage(1, 4, 4), MakePackage(2, 4, 4)};
  Bytes truncated = BuildUpdateImage(spec);
  // Losing one byte affects the last package alone; the first must still be found.
  truncated.pop_back();

  Bytes huge = BuildUpdateImage(spec);
  const size_t h = huge.size() - 2 * spec.Packages[0].size();
  // Added in 32 bits, 48 plus twice this value would wrap to 46 and seem to fit, so the sum has to
  // be made without wrapping. The second package is lost too, as the walk cannot get past the
  // first.
  const uint32_t all = 0xFFFFFFFF;
  std::memcpy(huge.data() + h + BIOS_GUARD_PACKAGE_SCRIPT_SIZE_OFFSET, &all, 4);
  std::memcpy(huge.data() + h + BIOS_GUARD_PACKAGE_DATA_SIZE_OFFSET, &all, 4);

  UpdateImageSpec past = spec;
  past.HeaderSize = 0xFFFFFFFF;

  struct Case {
    const char* what;
    Bytes image;
    EFI_STATUS first, second;
  } const cases[] = {
      {"last package one byte short", truncated, EFI_SUCCESS, EFI_NOT_FOUND},
      {"sizes of all ones", huge, EFI_NOT_FOUND, EFI_NOT_FOUND},
      {"header size past the image", BuildUpdateImage(past), EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exact exact(c.image);
    ByteReader package;
    EXPECT_EQ(LocateUpdatePackage(exact.Reader(), 0, &package), c.first);
    EXPECT_EQ(LocateUpdatePackage(exact.Reader(), 1, &package), c.second);
  }
}

}  // namespace
