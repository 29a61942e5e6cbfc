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
                                                -fno-unwind-tables -Os)
else()
  target_compile_options(driver_flags INTERFACE -fPIC -fvisibility=hidden
                                                -fvisibility-inlines-hidden)
endif()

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
    target_link_options(${NAME} PRIVATE /subsystem:efi_boot_service_driver /entry:EfiMain
                        /export:HardwareSeam,DATA
                        /dynamicbase /fixed:no /opt:ref /opt:noicf /debug:none)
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
