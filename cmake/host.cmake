# Host build: loader library, host layer, tests, tools.
# KICKSTAGE_TOOL_ONLY builds just the image tool (and the loader library it
# reads command lines and ELF files with): no cross compiler, GoogleTest or
# Google Benchmark needed.
option(KICKSTAGE_TOOL_ONLY "Build only the image tool kickstage" OFF)
if(NOT KICKSTAGE_TOOL_ONLY)
  enable_testing()
  find_package(GTest REQUIRED)
endif()
find_library(FDT_LIBRARY NAMES libfdt.a fdt REQUIRED)
find_path(FDT_INCLUDE_DIR libfdt.h REQUIRED)

option(KICKSTAGE_UBSAN "Build the host code with UndefinedBehaviorSanitizer" OFF)
option(KICKSTAGE_ASAN "Build the host code with AddressSanitizer" OFF)
if(KICKSTAGE_UBSAN)
  add_compile_options(-fsanitize=undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=undefined)
endif()
if(KICKSTAGE_ASAN)
  add_compile_options(-fsanitize=address)
  add_link_options(-fsanitize=address)
endif()

add_compile_options(-Wall -Wextra -g)
# A function with external linkage is declared in a header before it is
# defined: a helper that only its own file uses gets internal linkage.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wmissing-prototypes)
else()
  add_compile_options(-Wmissing-declarations)
endif()
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s own string
# concatenation ("text" + std::string) wherever it is inlined, a known false
# positive of that compiler; other builds keep the warning.
add_compile_options(
  "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>")

# Host half of the hardware layer (host/arch): what src/hw.h and the C
# library's standard output are on the host. The loader library carries its
# objects, as the image carries src/ARCH-arm64/target; it links nothing.
file(GLOB HOST_ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/arch/*.cc)
add_library(kickstage_host_arch OBJECT ${HOST_ARCH_SOURCES})
target_include_directories(kickstage_host_arch PUBLIC ${CMAKE_SOURCE_DIR}/host/arch
  ${LOADER_INCLUDES} ${FDT_INCLUDE_DIR})
target_compile_definitions(kickstage_host_arch PUBLIC KICKSTAGE_HOST=1)

add_library(kickstage_core STATIC ${LOADER_SOURCES})
target_include_directories(kickstage_core PUBLIC ${LOADER_INCLUDES})
target_include_directories(kickstage_core PUBLIC ${FDT_INCLUDE_DIR})
target_link_libraries(kickstage_core PUBLIC kickstage_host_arch ${FDT_LIBRARY})
target_compile_definitions(kickstage_core PUBLIC KICKSTAGE_HOST=1)

# The simulation harness (host/sim): physical memory at host addresses, the
# forked-child runs, the simulated board. It links the loader library; the
# loader library never links it.
file(GLOB HOST_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/sim/*.cc)
add_library(kickstage_host STATIC ${HOST_SIM_SOURCES})
target_include_directories(kickstage_host PUBLIC ${CMAKE_SOURCE_DIR}/host/sim)
# OpenSSL gives the TPM double its SHA-256.
find_package(OpenSSL REQUIRED)
target_link_libraries(kickstage_host PUBLIC kickstage_core OpenSSL::Crypto)

# The target build whose kickstage.efi the end-to-end and document tests
# boot and the installation ships; empty: those tests are off.
set(KICKSTAGE_TARGET_BUILD_DIR "" CACHE PATH "Directory of the target build with kickstage.efi")

# Every folder under tests/ and tools/ with a CMakeLists.txt of its own.
set(KICKSTAGE_HOST_DIRS samples tests tools benchmarks)
if(KICKSTAGE_TOOL_ONLY)
  set(KICKSTAGE_HOST_DIRS samples tools)  # samples: only the report library
endif()
foreach(dir ${KICKSTAGE_HOST_DIRS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

# libFuzzer targets, in a clang build of their own (see fuzz/CMakeLists.txt).
option(KICKSTAGE_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(KICKSTAGE_FUZZ)
  add_subdirectory(fuzz)
endif()
