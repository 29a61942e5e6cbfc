# The drivers as a platform integrates them: bootmgr.ffs and imgsec.ffs, DXE driver files made
# by tools/fvbuild from the very .efi images, and drivers.fv, the firmware volume holding both.
# The host flavour's shared objects travel the same way, in the model's host image section:
# bootmgr_host.ffs, imgsec_host.ffs and drivers_host.fv. Everything lands in <build>/firmware.
#
# File and volume names are build settings; the platform model's default machine knows the
# defaults.
set(BOOTMGR_FILE_GUID "6CB75332-566A-44D7-AEE9-7FC2BE5E1028" CACHE STRING "file name of bootmgr.ffs")
set(IMGSEC_FILE_GUID "4A476AA4-7084-4AD2-A242-2B956591E0AA" CACHE STRING "file name of imgsec.ffs")
set(DRIVER_VOLUME_GUID "F64FD0BE-ADFE-4E51-A434-E055C8C044DE" CACHE STRING "name of the driver volume")
set(DRIVER_FILE_ALIGNMENT 16 CACHE STRING "data alignment of the driver files, in bytes")
set(DRIVER_VERSION "1.0" CACHE STRING "text of the driver files' version sections")

# What each entry point needs before it can run:
# - bootmgr reads "DfciDeviceMenuConfig" with GetVariable at entry, so it waits for the
#   variable architectural protocol (1E5668E2-...). It also allocates pool, reads the memory
#   map, the HOB list and configuration tables and installs its protocols, which the DXE core
#   offers from the start; everything else it locates later, inside the boot steps, which run
#   only once every driver has been dispatched.
# - imgsec installs its protocols, creates its events, registers its protocol notifications and
#   walks the firmware volumes and the HOB list at entry: nothing a dependency can express, so
#   TRUE. Its variables are read when verification is armed at the start of BDS, and the
#   device load policy, status code and signature service are located when first needed.
set(BOOTMGR_DEPEX "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881 END" CACHE STRING "dependency expression of bootmgr.ffs")
set(IMGSEC_DEPEX "TRUE END" CACHE STRING "dependency expression of imgsec.ffs")

set(FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware CACHE INTERNAL "")
file(MAKE_DIRECTORY ${FIRMWARE_DIR})

# firmware_file(OUT NAME GUID DEPEX IMAGE_OPTION IMAGE DEPENDS...)
function(firmware_file out name guid depex option image)
  add_custom_command(OUTPUT ${out}
    # Paths are given as --option=path and after "--": a build tree whose path starts with a
    # dash is then never read as an option.
    COMMAND fvbuild ffs --output=${out} --guid=${guid} --type=driver ${option}=${image} --depex=${depex}
            --version=${DRIVER_VERSION} --ui=${name} --align=${DRIVER_FILE_ALIGNMENT}
    DEPENDS fvbuild ${image} ${ARGN}
    COMMENT "Firmware file ${out}"
    VERBATIM)
endfunction()

function(firmware_volume out)
  add_custom_command(OUTPUT ${out}
    COMMAND fvbuild fv --output=${out} --name=${DRIVER_VOLUME_GUID} -- ${ARGN}
    DEPENDS fvbuild ${ARGN}
    COMMENT "Firmware volume ${out}"
    VERBATIM)
endfunction()

set(host_outputs ${FIRMWARE_DIR}/imgsec_host.ffs ${FIRMWARE_DIR}/bootmgr_host.ffs ${FIRMWARE_DIR}/drivers_host.fv)
firmware_file(${FIRMWARE_DIR}/imgsec_host.ffs imgsec ${IMGSEC_FILE_GUID} ${IMGSEC_DEPEX} --host-image
              $<TARGET_FILE:imgsec_host> imgsec_host)
firmware_file(${FIRMWARE_DIR}/bootmgr_host.ffs bootmgr ${BOOTMGR_FILE_GUID} ${BOOTMGR_DEPEX} --host-image
              $<TARGET_FILE:bootmgr_host> bootmgr_host)
firmware_volume(${FIRMWARE_DIR}/drivers_host.fv ${FIRMWARE_DIR}/imgsec_host.ffs ${FIRMWARE_DIR}/bootmgr_host.ffs)
add_custom_target(firmware_host ALL DEPENDS ${host_outputs})

if(BUILD_EFI_IMAGES)
  firmware_file(${FIRMWARE_DIR}/imgsec.ffs imgsec ${IMGSEC_FILE_GUID} ${IMGSEC_DEPEX} --pe32
                ${EFI_IMAGE_DIR}/imgsec/imgsec.efi)
  firmware_file(${FIRMWARE_DIR}/bootmgr.ffs bootmgr ${BOOTMGR_FILE_GUID} ${BOOTMGR_DEPEX} --pe32
                ${EFI_IMAGE_DIR}/bootmgr/bootmgr.efi)
  firmware_volume(${FIRMWARE_DIR}/drivers.fv ${FIRMWARE_DIR}/imgsec.ffs ${FIRMWARE_DIR}/bootmgr.ffs)
  add_custom_target(firmware_efi ALL DEPENDS ${FIRMWARE_DIR}/imgsec.ffs ${FIRMWARE_DIR}/bootmgr.ffs
                                             ${FIRMWARE_DIR}/drivers.fv)
  add_dependencies(firmware_efi efi_images)
endif()
