// The host images load as shared objects, each with its own state, and their entry points use
// the UEFI calling convention.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "uefi/base.h"

namespace {

using ImageEntry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, void*);

class HostImage : public ::testing::TestWithParam<const char*> {};

TEST_P(HostImage, LoadsAndItsEntryReturnsSuccess) {
  void* so = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  auto entry = reinterpret_cast<ImageEntry>(dlsym(so, "EfiMain"));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(dlsym(so, "HardwareSeam"), nullptr);
  // Nothing else is visible: the utility layer's memory routines stay inside the image.
  EXPECT_EQ(dlsym(so, "memcpy"), nullptr);
  EXPECT_EQ(entry(nullptr, nullptr), EFI_SUCCESS);
  dlclose(so);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostImage, ::testing::Values(BOOTMGR_HOST_IMAGE, IMGSEC_HOST_IMAGE));

}  // namespace
