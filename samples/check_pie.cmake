# Fails unless ELF (a position-independent sample) has a dynamic section and
# no relocation records: the loader only shifts such an image as a whole and
# never applies relocations.
execute_process(COMMAND ${READELF} -W -r ${ELF} OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${ELF}")
endif()
if(relocs MATCHES "R_AARCH64_")
  message(FATAL_ERROR "${ELF} needs relocation at run time:\n${relocs}")
endif()
execute_process(COMMAND ${READELF} -W -l ${ELF} OUTPUT_VARIABLE headers)
if(NOT headers MATCHES "\n  DYNAMIC ")
  message(FATAL_ERROR "${ELF} has no PT_DYNAMIC program header")
endif()
