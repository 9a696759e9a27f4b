# Fills the desktop entry's template with the command that starts the program.
# Usage: cmake -DEXEC=<program> -DOUTPUT=<file> -P desktop_entry.cmake
# The program is one argument of Exec: quoted by the desktop entry's rules when it holds a reserved character, then
# written with the value escapes (a backslash doubled, a percent sign doubled).
if(NOT DEFINED EXEC OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DEXEC=<program> -DOUTPUT=<file> -P desktop_entry.cmake")
endif()
if(EXEC MATCHES "[\n\r\t]")
  message(FATAL_ERROR "a desktop entry cannot start a program whose path holds a line break or tab: ${EXEC}")
endif()
set(argument "${EXEC}")
if(argument MATCHES "[ \"'\\\\><~|&;$*?#()`]")
  foreach(special "\\" "\"" "`" "$")
    string(REPLACE "${special}" "\\${special}" argument "${argument}")
  endforeach()
  set(argument "\"${argument}\"")
endif()
string(REPLACE "\\" "\\\\" argument "${argument}")
string(REPLACE "%" "%%" DESKTOP_EXEC "${argument}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.orbekhost.manager.desktop.in ${OUTPUT} @ONLY)
