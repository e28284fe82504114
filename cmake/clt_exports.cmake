# The export list of a module (one function a line, "#" comments; a second
# word is the name the function is compiled under on Windows) turned into
# what the linker of the target takes: a version script on Linux, a .def
# file on Windows.  Written at configure time, rewritten only when it
# changes; editing the list re-runs the configure.
#
# clt_export_file(LIST DLL_NAME OUT_VAR): OUT_VAR gets the generated path.
function(clt_export_file list dll_name out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines REGEX "^[ \t]*[^# \t]")
  set(map "{\n  global:\n")
  set(def "LIBRARY \"${dll_name}\"\nEXPORTS\n")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    list(LENGTH words n)
    list(GET words 0 name)
    if(n GREATER 2)
      message(FATAL_ERROR "${list}: more than two words in \"${line}\"")
    elseif(n EQUAL 2)
      list(GET words 1 internal)
      string(APPEND def "  ${name} = ${internal}\n")
    else()
      string(APPEND def "  ${name}\n")
    endif()
    string(APPEND map "    ${name};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  get_filename_component(stem ${dll_name} NAME_WLE)
  if(WIN32)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}.def)
    file(CONFIGURE OUTPUT ${out} CONTENT "${def}" @ONLY)
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}.map)
    file(CONFIGURE OUTPUT ${out} CONTENT "${map}" @ONLY)
  endif()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
