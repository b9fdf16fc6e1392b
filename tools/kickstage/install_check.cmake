# Run first by "cmake --install": every file the install copies must have
# been built, else nothing is installed. inputs and build_dir are set by
# the generated install_check.cmake in the build tree.
set(missing "")
foreach(f IN LISTS inputs)
  if(NOT EXISTS "${f}")
    string(APPEND missing "\n  ${f}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not built:${missing}\nRun 'cmake --build ${build_dir}' first; nothing was installed.")
endif()
