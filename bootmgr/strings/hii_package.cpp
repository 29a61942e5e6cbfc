// The driver's HII package list, placed where the image loader looks for it.
//
// Host flavour: the shared object carries the bytes in its own allocated section ".hii"; the
// platform model's host image loader finds that section as a PE loader finds the "HII" resource.
// Efi flavour: the build compiles this file once more on its own (HII_PACKAGE_DUMP), takes the
// ".hii" section's bytes out of that object and makes them the image's "HII" resource
// (cmake/DriverCode.cmake); the driver's own objects carry nothing here.
#include "bootmgr/strings/boot_name_strings.h"

#if defined(HOST_FLAVOUR) || defined(HII_PACKAGE_DUMP)
extern "C" __attribute__((used, section(".hii"), aligned(8)))
constinit const boot_name_package::Bytes gBootNameStringsPackage = boot_name_package::Build();
#endif
