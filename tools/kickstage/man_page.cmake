# Writes the man page of the image tool from its --help texts: help2man for
# the tool itself, one section per subcommand with that subcommand's --help.
# cmake -DTOOL=... -DHELP2MAN=... -DSECTIONS=man_page_sections.txt -DOUT=... -P man_page.cmake
# The subcommands as the tool's own help lists them.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" block "${top}")
string(REGEX MATCHALL "\n  [a-z][-a-z]*" subcommands "${block}")
list(TRANSFORM subcommands REPLACE "^\n  " "")
if(NOT rc EQUAL 0 OR NOT subcommands)
  message(FATAL_ERROR "${TOOL} --help lists no subcommands")
endif()
set(include ${OUT}.include)
file(WRITE ${include} "[SUBCOMMANDS]\n")
foreach(sub ${subcommands})
  execute_process(COMMAND ${TOOL} ${sub} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${sub} --help failed")
  endif()
  # Preformatted; a leading dot or backslash would read as a roff request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  file(APPEND ${include} ".SS kickstage ${sub}\n.nf\n${help}.fi\n")
endforeach()
# Exit status, environment, files, examples and see-also, written by hand.
file(READ ${SECTIONS} sections)
file(APPEND ${include} "${sections}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
  --name "build, inspect and boot kickstage boot images" --include ${include} --output ${OUT} ${TOOL}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
