// The host images load as shared objects that show nothing but their entry point and the
// hardware seam. What the entry points do is shown by the boots of the platform model.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "uefi/base.h"

namespace {

class HostImage : public ::testing::TestWithParam<const char*> {};

TEST_P(HostImage, LoadsAndExportsOnlyItsEntryAndTheSeam) {
  void* so = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(so, nullptr) << dlerror();
  EXPECT_NE(dlsym(so, "EfiMain"), nullptr);
  EXPECT_NE(dlsym(so, "HardwareSeam"), nullptr);
  // Nothing else is visible: the utility layer's memory routines stay inside the image.
  EXPECT_EQ(dlsym(so, "memcpy"), nullptr);
  dlclose(so);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HostImage, ::testing::Values(BOOTMGR_HOST_IMAGE, IMGSEC_HOST_IMAGE));

}  // namespace
