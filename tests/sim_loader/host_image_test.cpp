// Host driver images: every load is a fresh copy with its own statics, and its hardware seam
// points at the hardware it was given.
#include "sim/loader/host_image.h"

#include <gtest/gtest.h>

#include "sim/loader/file_bytes.h"
#include "sim/loader/pe_image.h"

namespace sim::loader {
namespace {

class HostImageLoad : public ::testing::TestWithParam<const char*> {};

TEST_P(HostImageLoad, EachLoadIsAFreshCopyWiredToTheGivenHardware) {
  const std::vector<uint8_t> file = ReadFileBytes(GetParam());
  ASSERT_TRUE(LooksLikeHostImage(file));
  HardwareOps first{}, second{};
  std::unique_ptr<HostImage> a, b;
  std::string why;
  ASSERT_EQ(HostImage::Load(file, &first, a, &why), EFI_SUCCESS) << why;
  ASSERT_EQ(HostImage::Load(file, &second, b, &why), EFI_SUCCESS) << why;

  // Two copies: separate code, separate statics.
  EXPECT_NE(a->Base(), b->Base());
  EXPECT_NE(a->Entry(), b->Entry());
  EXPECT_NE(a->Seam(), b->Seam());
  EXPECT_EQ(*a->Seam(), &first);
  EXPECT_EQ(*b->Seam(), &second);
  EXPECT_GT(a->Size(), 0u);
  const auto entry = reinterpret_cast<uint8_t*>(a->Entry());
  EXPECT_GE(entry, static_cast<uint8_t*>(a->Base()));
  EXPECT_LT(entry, static_cast<uint8_t*>(a->Base()) + a->Size());
  EXPECT_EQ(a->Subsystem(), 11);
}

TEST_P(HostImageLoad, AReleasedCopyIsTakenAgainWithTheDataItWasMappedWith) {
  const std::vector<uint8_t> file = ReadFileBytes(GetParam());
  HardwareOps first{}, second{};
  std::unique_ptr<HostImage> a;
  std::string why;
  ASSERT_EQ(HostImage::Load(file, &first, a, &why), EFI_SUCCESS) << why;
  void* base = a->Base();
  const HardwareOps** seam = a->Seam();
  *seam = nullptr;  // a write into the image's data, as running code leaves behind
  a.reset();

  std::unique_ptr<HostImage> b;
  ASSERT_EQ(HostImage::Load(file, nullptr, b, &why), EFI_SUCCESS) << why;
  EXPECT_EQ(b->Base(), base) << "the released copy is taken again";
  ASSERT_EQ(b->Seam(), seam);
  EXPECT_NE(*b->Seam(), nullptr) << "its data is back as mapped";
  EXPECT_NE(*b->Seam(), &first);
  b.reset();
  ASSERT_EQ(HostImage::Load(file, &second, b, &why), EFI_SUCCESS) << why;
  EXPECT_EQ(*b->Seam(), &second);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostImageLoad, ::testing::Values(BOOTMGR_HOST_IMAGE, IMGSEC_HOST_IMAGE));

// The PE envelope the firmware volumes carry host images in: a boot service driver to a PE
// reader, the shared object unchanged inside, and nothing taken from an envelope that does not
// hold together.
TEST(HostImageEnvelope, HoldsTheSharedObjectBehindHeadersAPeReaderAccepts) {
  const std::vector<uint8_t> so = ReadFileBytes(IMGSEC_HOST_IMAGE);
  ASSERT_TRUE(LooksLikeHostImage(so));
  const std::vector<uint8_t> pe = WrapHostImage(so);
  PeHeaders headers;
  std::string why;
  ASSERT_EQ(ParsePeHeaders(pe, headers, &why), EFI_SUCCESS) << why;
  EXPECT_EQ(headers.Subsystem, kSubsystemEfiBootServiceDriver);
  EXPECT_EQ(headers.Machine, EFI_IMAGE_MACHINE_X64);
  const std::span<const uint8_t> inner = UnwrapHostImage(pe);
  EXPECT_TRUE(std::equal(inner.begin(), inner.end(), so.begin(), so.end()));

  std::vector<uint8_t> cut = pe;
  cut.resize(pe.size() - 0x400);  // the section's raw data runs past the file
  std::vector<uint8_t> notElf = pe;
  notElf[headers.Sections.back().RawOffset] = 0;
  for (const auto& bad : {cut, notElf, so}) EXPECT_TRUE(UnwrapHostImage(bad).empty());
}

TEST(HostImage, ObjectsThatAreNoDriverAreRefused) {
  std::unique_ptr<HostImage> image;
  std::string why;
  // A shared object without EfiMain: the C library itself is one.
  const std::vector<uint8_t> libc = ReadFileBytes("/lib/x86_64-linux-gnu/libdl.so.2");
  if (!libc.empty()) {
    EXPECT_EQ(HostImage::Load(libc, nullptr, image, &why), EFI_LOAD_ERROR);
    EXPECT_EQ(image, nullptr);
  }
  std::vector<uint8_t> garbage = {0x7F, 'E', 'L', 'F', 1, 2, 3};
  EXPECT_EQ(HostImage::Load(garbage, nullptr, image, &why), EFI_LOAD_ERROR);
  EXPECT_EQ(HostImage::Load(std::vector<uint8_t>{'M', 'Z'}, nullptr, image, &why), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim::loader
