cmake_minimum_required(VERSION 3.25)
# Checks a freshly linked EFI application (IN) and turns it into ELF (the
# checked, unstripped copy) and EFI (the PE32+ file the firmware loads).
#
# The gnu-efi stub applies R_AARCH64_RELATIVE records and silently skips any
# other kind, so an image with another kind of dynamic relocation would run
# with wrong addresses: refuse it. Also refused: relocation targets outside
# the loader's writable data, text relocations, allocated sections that the
# conversion would drop, and a byte-wise memcpy/memmove/memset.

function(fail text)
  file(REMOVE ${IN})
  message(FATAL_ERROR "${IN}: ${text}")
endfunction()

function(hex_to_dec hex out)
  math(EXPR v "0x${hex}")
  set(${out} ${v} PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${NM} -S ${IN} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("nm failed")
endif()
foreach(name _data _edata _file_end kickstage_own_end kickstage_image_start)
  if(NOT symbols MATCHES "\n([0-9a-f]+) [A-Za-z] ${name}\n")
    fail("symbol ${name} missing")
  endif()
  hex_to_dec(${CMAKE_MATCH_1} ${name})
endforeach()

execute_process(COMMAND ${READELF} -W -r ${IN} OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("readelf -r failed")
endif()
string(REGEX MATCHALL "\n[0-9a-f]+ +[0-9a-f]+ +R_AARCH64_[A-Z0-9_]+" records "${relocs}")
set(count 0)
foreach(r ${records})
  string(REGEX MATCH "([0-9a-f]+) +[0-9a-f]+ +(R_AARCH64_[A-Z0-9_]+)" _ "${r}")
  set(type ${CMAKE_MATCH_2})
  if(NOT type STREQUAL "R_AARCH64_RELATIVE")
    fail("dynamic relocation ${type} at 0x${CMAKE_MATCH_1}: the EFI stub applies R_AARCH64_RELATIVE only")
  endif()
  hex_to_dec(${CMAKE_MATCH_1} offset)
  if(offset LESS _data OR NOT offset LESS kickstage_own_end)
    fail("relocation target 0x${CMAKE_MATCH_1} outside the loader's data")
  endif()
  math(EXPR count "${count} + 1")
endforeach()

# Word-wise copies only: the byte loops are a few dozen bytes long. gnu-efi's
# hidden byte-wise memcpy/memset would show up as local symbols only, so the
# loader must have a global definition of each (memmove: if it uses one).
foreach(name memcpy memset memmove)
  string(REGEX MATCHALL "\n[0-9a-f]+ [0-9a-f]+ [TW] ${name}\n" defs "${symbols}")
  list(LENGTH defs n)
  if(n EQUAL 0 AND NOT name STREQUAL "memmove")
    fail("no global ${name}: the loader's calls went to a private byte-wise copy")
  endif()
  if(n GREATER 1)
    fail("${name} is defined ${n} times")
  endif()
  if(n EQUAL 1 AND defs MATCHES "^\n[0-9a-f]+ ([0-9a-f]+) ")
    hex_to_dec(${CMAKE_MATCH_1} size)
    if(size LESS 128)
      fail("${name} is only ${size} bytes long: the byte-wise version was linked")
    endif()
  endif()
endforeach()

execute_process(COMMAND ${READELF} -W -d ${IN} OUTPUT_VARIABLE dynamic)
if(dynamic MATCHES "TEXTREL")
  fail("text relocations")
endif()

# Every allocated section below _edata must survive the conversion.
set(kept .head .text .rodata .dynamic .data .tdata .tbss .bss .rela.dyn)
execute_process(COMMAND ${READELF} -W -S ${IN} OUTPUT_VARIABLE sections)
string(REGEX MATCHALL "\\] [^ \n]+ +[A-Z_]+ +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ +[A-Za-z]*A"
  allocated "${sections}")
foreach(s ${allocated})
  string(REGEX MATCH "\\] ([^ ]+) +[A-Z_]+ +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)" _ "${s}")
  set(section ${CMAKE_MATCH_1})
  hex_to_dec(${CMAKE_MATCH_2} address)
  hex_to_dec(${CMAKE_MATCH_3} size)
  if(size GREATER 0 AND address LESS _edata AND NOT section IN_LIST kept)
    fail("allocated section ${section} would be lost in the EFI file")
  endif()
endforeach()

set(objcopy_sections)
foreach(s ${kept})
  list(APPEND objcopy_sections -j ${s})
endforeach()
# objcopy writes each section at its load address: the file offsets of the
# PE header, padded to the end of the last section's file part.
math(EXPR edata_hex "${_edata}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR file_end_hex "${_file_end}" OUTPUT_FORMAT HEXADECIMAL)
execute_process(COMMAND ${OBJCOPY} -O binary ${objcopy_sections} --pad-to=${file_end_hex}
  ${IN} ${EFI}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("objcopy failed")
endif()
file(SIZE ${EFI}.tmp efi_size)
if(NOT efi_size EQUAL _file_end)
  fail("EFI file has ${efi_size} bytes, expected ${_file_end} (_file_end)")
endif()
file(RENAME ${EFI}.tmp ${EFI})
file(COPY_FILE ${IN} ${ELF})
math(EXPR data_size "${_edata} - ${_data}")
get_filename_component(efi_name ${EFI} NAME)
message(STATUS "${efi_name}: ${efi_size} bytes (in memory: data ${data_size} from _data, image end ${edata_hex}), ${count} relocation records")
