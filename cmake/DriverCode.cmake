# Compile options of freestanding driver code (uefi/, common/, bootmgr/, imgsec/), the same in both
# flavours: no exceptions, no RTTI, no thread-safe statics, no global constructors or destructors,
# and no hosted headers (only the compiler's own stddef.h, stdint.h, stdarg.h are reachable).
# project_includes is what hosted code (platform model, tests) takes from driver code: the headers.
add_library(project_includes INTERFACE)
target_include_directories(project_includes INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(project_includes INTERFACE $<IF:$<STREQUAL:${FLAVOUR},efi>,EFI_FLAVOUR=1,HOST_FLAVOUR=1>)
add_library(driver_flags INTERFACE)
target_link_libraries(driver_flags INTERFACE project_includes)
target_compile_options(driver_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
  -ffreestanding -nostdlibinc -fno-stack-protector
  -Wall -Wextra -Werror=global-constructors -Werror=exit-time-destructors
  -Werror=return-type -Werror=implicit-fallthrough)

if(FLAVOUR STREQUAL "efi")
  target_compile_options(driver_flags INTERFACE -mno-red-zone -fno-asynchronous-unwind-tables
                                                -fno-unwind-tables -Oz -ffunction-sections -fdata-sections)
else()
  target_compile_options(driver_flags INTERFACE -fPIC -fvisibility=hidden
                                                -fvisibility-inlines-hidden)
endif()

# The HII package list of a driver, in the efi flavour its "HII" resource (type named "HII", name
# 1, one language), as a DXE core's image loader expects it. A driver whose sources include
# strings/hii_package.cpp carries the package list that file defines from its string table: the
# file is compiled once more for an ELF target with HII_PACKAGE_DUMP, the bytes of its ".hii"
# section are dumped (llvm-objcopy reads that section from ELF, not from COFF), and llvm-rc makes
# them the resource that lld-link puts into the image's .rsrc section.
function(add_uefi_hii_resource NAME SOURCES)
  set(package_source "")
  foreach(src IN LISTS SOURCES)
    if(src MATCHES "/strings/hii_package\\.cpp$")
      set(package_source ${src})
    endif()
  endforeach()
  if(NOT package_source)
    return()
  endif()
  find_program(EFI_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
  find_program(EFI_LLVM_RC NAMES llvm-rc llvm-rc-14 REQUIRED)
  get_filename_component(strings_dir ${package_source} DIRECTORY)
  file(GLOB string_headers CONFIGURE_DEPENDS ${strings_dir}/*.h)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_hii)
  set(object ${dir}/hii_package.o)
  set(bytes ${dir}/hii_package.bin)
  set(rc ${dir}/hii_package.rc)
  set(res ${dir}/hii_package.res)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${rc} "1 HII \"${bytes}\"\n")
  add_custom_command(OUTPUT ${res}
    COMMAND ${CMAKE_CXX_COMPILER} --target=x86_64-unknown-linux-gnu -std=c++20 -ffreestanding
            -nostdlibinc -fno-exceptions -fno-rtti -DEFI_FLAVOUR=1 -DHII_PACKAGE_DUMP=1
            -I${PROJECT_SOURCE_DIR} -c ${package_source} -o ${object}
    COMMAND ${EFI_LLVM_OBJCOPY} --dump-section .hii=${bytes} ${object}
    # llvm-rc reads any argument that starts with '/' as an option, so it is given names relative
    # to its working directory: a build tree under, say, /check/... would otherwise be misread.
    COMMAND ${EFI_LLVM_RC} /FO hii_package.res hii_package.rc
    WORKING_DIRECTORY ${dir}
    DEPENDS ${package_source} ${string_headers}
    COMMENT "HII resource of ${NAME}"
    VERBATIM)
  add_custom_target(${NAME}_hii_resource DEPENDS ${res})
  add_dependencies(${NAME} ${NAME}_hii_resource)
  target_link_options(${NAME} PRIVATE ${res})
  set_property(TARGET ${NAME} APPEND PROPERTY LINK_DEPENDS ${res})
endfunction()

# add_uefi_driver(NAME SOURCES ...)
#   efi:  NAME.efi, a PE32+ boot service driver (subsystem 11) with base relocations and no imports,
#         entry point EfiMain; it exports HardwareSeam so that the platform model can point a
#         native image's hardware accesses at its hardware model, as it does for host images.
#   host: NAME_host (shared object exporting EfiMain, loaded afresh by the platform model for
#         every LoadImage) and NAME_lib (static library for white-box unit tests).
# The utility layer (common/) is linked into each image separately: the drivers share no code.
function(add_uefi_driver NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${NAME}_objs OBJECT ${ARG_SOURCES})
  target_link_libraries(${NAME}_objs PUBLIC driver_flags)
  if(FLAVOUR STREQUAL "efi")
    add_executable(${NAME} $<TARGET_OBJECTS:${NAME}_objs> $<TARGET_OBJECTS:common_objs>
                           $<TARGET_OBJECTS:common_image_objs>)
    set_target_properties(${NAME} PROPERTIES LINKER_LANGUAGE CXX SUFFIX .efi)
    # Sized for a flash part: unreferenced sections dropped, identical functions folded (no driver
    # tells functions apart by their address, but for a hook it installs, whose code is its own),
    # sections packed at 32-byte file alignment as firmware images are.
    target_link_options(${NAME} PRIVATE /subsystem:efi_boot_service_driver /entry:EfiMain
                        /export:HardwareSeam,DATA
                        /dynamicbase /fixed:no /opt:ref /opt:icf /debug:none /filealign:0x20)
    add_uefi_hii_resource(${NAME} "${ARG_SOURCES}")
  else()
    add_library(${NAME}_lib STATIC $<TARGET_OBJECTS:${NAME}_objs>)
    target_link_libraries(${NAME}_lib PUBLIC project_includes common_lib)
    add_library(${NAME}_host SHARED $<TARGET_OBJECTS:${NAME}_objs> $<TARGET_OBJECTS:common_objs>
                                    $<TARGET_OBJECTS:common_image_objs>)
    set_target_properties(${NAME}_host PROPERTIES PREFIX "" OUTPUT_NAME ${NAME}_host)
    # No C library, no C++ runtime: what the image needs is in common/. Under the sanitizers the
    # instrumentation's runtime comes from the process that loads the image.
    target_link_options(${NAME}_host PRIVATE -nostdlib)
  endif()
endfunction()
