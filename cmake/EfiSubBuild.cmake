# The host tests run the real .efi images next to the host images, so the host tree builds the
# efi flavour in a sub-build (build/host/efi) with the efi toolchain.
include(ExternalProject)
set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/efi CACHE INTERNAL "")
ExternalProject_Add(efi_images
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${EFI_IMAGE_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/efi-toolchain.cmake
             -DFLAVOUR=efi -DCMAKE_BUILD_TYPE=MinSizeRel
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${EFI_IMAGE_DIR}/bootmgr/bootmgr.efi ${EFI_IMAGE_DIR}/imgsec/imgsec.efi)
