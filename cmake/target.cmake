# Target build: the loader as a PE32+ EFI application for AArch64.
#
# kickstage.elf is linked position independent at 0 with the loader's PE
# header and entry (efi/pe_header.S, relocating through gnu-efi's
# _relocate) and efi/kickstage.lds; a check step then refuses anything the
# self-relocation cannot handle, and objcopy turns the ELF into
# kickstage.efi, each section at its file offset.

find_program(KICKSTAGE_OBJCOPY aarch64-linux-gnu-objcopy REQUIRED)
find_program(KICKSTAGE_READELF aarch64-linux-gnu-readelf REQUIRED)
find_program(KICKSTAGE_NM aarch64-linux-gnu-nm REQUIRED)

# picolibc, "release" variant: its memcpy/memmove/memset are the word-wise
# assembly versions (the default variant is built for size and copies bytes).
set(PICOLIBC_ROOT /usr/lib/picolibc/aarch64-linux-gnu CACHE PATH "picolibc for AArch64")
set(PICOLIBC_INCLUDE_DIR ${PICOLIBC_ROOT}/include/release)
set(PICOLIBC_LIBC ${PICOLIBC_ROOT}/lib/release/libc.a)

set(GNU_EFI_INCLUDE_DIR /usr/include/efi CACHE PATH "gnu-efi headers")
set(GNU_EFI_LIB_DIR /usr/lib CACHE PATH "gnu-efi AArch64 libraries")

# libfdt for AArch64, unpacked by scripts/install-deps.sh (the Debian package
# for arm64 cannot be installed beside the host one).
set(LIBFDT_ARM64_ROOT ${CMAKE_SOURCE_DIR}/.deps/libfdt-arm64 CACHE PATH "unpacked libfdt-dev:arm64")
set(LIBFDT_ARM64_INCLUDE_DIR ${LIBFDT_ARM64_ROOT}/usr/include)
set(LIBFDT_ARM64_LIB ${LIBFDT_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/libfdt.a)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE GCC_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)

foreach(f ${PICOLIBC_INCLUDE_DIR}/stdio-bufio.h ${PICOLIBC_LIBC}
    ${GNU_EFI_INCLUDE_DIR}/efi.h ${GNU_EFI_INCLUDE_DIR}/aarch64/efibind.h
    ${GNU_EFI_LIB_DIR}/libefi.a ${GNU_EFI_LIB_DIR}/libgnuefi.a
    ${LIBFDT_ARM64_INCLUDE_DIR}/libfdt.h ${LIBFDT_ARM64_LIB} ${LIBGCC})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "Missing ${f}: run scripts/install-deps.sh")
  endif()
endforeach()

# The loader calls none of libefi's functions (it reads the system table
# itself; only the test programs in tests/efi_target print through it), but
# gnu-efi's InitializeLib sits in one object with byte-at-a-time memcpy and
# memset. A private copy of libefi.a keeps those local to that object, so the
# copies resolve to picolibc's.
set(LIBEFI_LOCAL ${CMAKE_BINARY_DIR}/libefi-local.a)
add_custom_command(OUTPUT ${LIBEFI_LOCAL}
  COMMAND ${KICKSTAGE_OBJCOPY} --localize-symbol=memcpy --localize-symbol=memset
          ${GNU_EFI_LIB_DIR}/libefi.a ${LIBEFI_LOCAL}
  DEPENDS ${GNU_EFI_LIB_DIR}/libefi.a
  COMMENT "Private libefi.a without its byte-wise memcpy/memset"
  VERBATIM)
add_custom_target(libefi_local DEPENDS ${LIBEFI_LOCAL})

set(KICKSTAGE_LDSCRIPT ${CMAKE_SOURCE_DIR}/efi/kickstage.lds)
# The PE header and entry of every EFI application built here; the entry
# relocates the image with gnu-efi's _relocate (libgnuefi.a).
set(KICKSTAGE_PE_HEADER ${CMAKE_SOURCE_DIR}/efi/pe_header.S)

# Every symbol of the image is local to it, so that code reaches data
# PC-relative instead of through GOT entries, each of which would cost a
# relocation record. The memory functions keep default visibility: the image
# check tells by their symbols which copies were linked.
set(KICKSTAGE_HIDDEN_HEADER ${CMAKE_BINARY_DIR}/generated/image_local_symbols.h)
file(CONFIGURE OUTPUT ${KICKSTAGE_HIDDEN_HEADER} CONTENT
  "#include <string.h>\n#pragma GCC visibility push(hidden)\n" @ONLY)

# Freestanding loader code: no exceptions, RTTI, thread-safe statics, heap or
# stack protector; C library headers from picolibc only. Optimised for size
# across the whole loader (link-time optimisation: 5 KiB less than per
# file), each function and object in its own section for --gc-sections.
set(KICKSTAGE_TARGET_CFLAGS
  -Os -flto -g -Wall -Wextra -Wmissing-declarations
  -ffreestanding -fpic -fno-plt -fno-common -ffunction-sections -fdata-sections
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-outline-atomics -ftls-model=local-exec
  -nostdinc "SHELL:-isystem ${PICOLIBC_INCLUDE_DIR}" "SHELL:-isystem ${GCC_INCLUDE_DIR}"
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${KICKSTAGE_HIDDEN_HEADER}>"
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)

file(GLOB TARGET_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/ARCH-arm64/target/*.cc
  ${CMAKE_SOURCE_DIR}/src/ARCH-arm64/target/*.S)
file(GLOB EFI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/efi/*.cc)

# Also usable for small test programs that share the loader's runtime.
# add_efi_app(<name> SOURCES <files...>): <name>.elf and <name>.efi.
function(add_efi_app name)
  cmake_parse_arguments(arg "" "" "SOURCES" ${ARGN})
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  set(efi ${CMAKE_BINARY_DIR}/${name}.efi)
  add_executable(${name} ${KICKSTAGE_PE_HEADER} ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}.elf.unchecked SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_compile_options(${name} PRIVATE ${KICKSTAGE_TARGET_CFLAGS})
  target_include_directories(${name} PRIVATE ${LOADER_INCLUDES}
    ${CMAKE_SOURCE_DIR}/src/ARCH-arm64/target)
  # Third-party headers: their warnings are not ours to fix.
  target_include_directories(${name} SYSTEM PRIVATE
    ${GNU_EFI_INCLUDE_DIR} ${GNU_EFI_INCLUDE_DIR}/aarch64 ${LIBFDT_ARM64_INCLUDE_DIR})
  add_dependencies(${name} libefi_local)
  target_link_options(${name} PRIVATE
    -Os -flto=4 -nostdlib -static-pie -Wl,--no-dynamic-linker
    -Wl,-T,${KICKSTAGE_LDSCRIPT} -Wl,--build-id=none -Wl,-z,text -Wl,-z,norelro
    -Wl,-z,max-page-size=4096 -Wl,--no-undefined -Wl,--no-warn-rwx-segments
    # Unused sections go; the loader prints no floating point, so the
    # printf family uses picolibc's integer-only formatter.
    -Wl,--gc-sections -Wl,--defsym=vfprintf=__i_vfprintf
    # Cortex-A53 erratum 843419: an ADRP at the end of a page becomes an
    # ADR (the whole image is within its reach), never a veneer, whose
    # stub section would pad the code behind it to the next page.
    -Wl,--fix-cortex-a53-843419=adr
    # picolibc's word-wise memcpy and memset stay linked even where the
    # optimised code calls neither (the bulk paths are bulk_move/bulk_fill),
    # so that the image check always finds the copies calls would bind to.
    -Wl,--undefined=memcpy -Wl,--undefined=memset
    -Wl,--defsym=EFI_SUBSYSTEM=10 -Wl,-Map,${CMAKE_BINARY_DIR}/${name}.map)
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${LIBEFI_LOCAL}
    ${GNU_EFI_LIB_DIR}/libgnuefi.a ${LIBFDT_ARM64_LIB} ${PICOLIBC_LIBC} ${LIBGCC}
    -Wl,--end-group)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${KICKSTAGE_LDSCRIPT}
    ${CMAKE_SOURCE_DIR}/cmake/make_efi_image.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:${name}> -DELF=${elf} -DEFI=${efi}
            -DREADELF=${KICKSTAGE_READELF} -DNM=${KICKSTAGE_NM} -DOBJCOPY=${KICKSTAGE_OBJCOPY}
            -P ${CMAKE_SOURCE_DIR}/cmake/make_efi_image.cmake
    BYPRODUCTS ${elf} ${efi}
    COMMENT "Checking ${name}.elf and converting it to ${name}.efi"
    VERBATIM)
endfunction()

# Loops that run once per 64 bytes of loaded program stay at -O2 (at -Os
# each pass costs a branch more): the segment copy, the cache cleaning and
# the MD5 block function of "-verify".
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/copy_aligned.cc
  ${CMAKE_SOURCE_DIR}/src/bulk_memory.cc
  ${CMAKE_SOURCE_DIR}/src/ARCH-arm64/target/code_memory.cc
  ${CMAKE_SOURCE_DIR}/src/md5.cc PROPERTIES COMPILE_OPTIONS -O2)

add_efi_app(kickstage SOURCES ${LOADER_SOURCES} ${TARGET_SOURCES} ${EFI_SOURCES})

# Target-side test programs (toolchain probes), booted by the e2e tests.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/efi_target/CMakeLists.txt)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/efi_target ${CMAKE_BINARY_DIR}/efi_target)
endif()
