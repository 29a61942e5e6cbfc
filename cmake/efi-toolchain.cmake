# Cross-build of the drivers into PE32+ EFI images with clang and lld-link.
# Objects are COFF for x86_64-windows (the Microsoft x64 ABI that UEFI uses); images are linked by
# lld-link with no default libraries, so anything hosted fails to link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(EFI_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(EFI_CLANG NAMES clang clang-14 REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(EFI_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)

set(CMAKE_C_COMPILER ${EFI_CLANG})
set(CMAKE_CXX_COMPILER ${EFI_CLANGXX})
set(CMAKE_C_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-unknown-windows")
set(CMAKE_AR ${EFI_LLVM_AR})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_LINK_EXECUTABLE
    "${EFI_LLD_LINK} /nologo /nodefaultlib <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
