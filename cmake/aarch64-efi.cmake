# Toolchain file of the target build: kickstage.efi for AArch64 UEFI.
#   cmake -S . -B build/efi -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-efi.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
# The compilers cannot link a program without the loader's own start files.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

set(KICKSTAGE_TARGET ON)
