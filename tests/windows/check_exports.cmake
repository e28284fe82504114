# Checks what the built module shows the loader, with binutils' objdump:
# it exports exactly the functions of src/exports.txt, under those names.
# For a Windows DLL it also checks that it is PE32+ and imports exactly the
# DLLs of IMPORTS (any case), so that no DLL of cJSON, winpthread,
# libstdc++ or libgcc (or anything else unplanned) is needed beside it, and
# that it imports each function of CALLS and none of NOT_CALLS.
#
#   cmake -DOBJDUMP=... -DMODULE=... -DEXPORTS=src/exports.txt
#         [-DIMPORTS=a.dll,b.dll] [-DCALLS=f,g] [-DNOT_CALLS=h]
#         -P check_exports.cmake
#
# Runs on the build machine: the mingw test preset checks the DLL, the Linux
# presets the .so; by hand it checks any zel_clt_net.35.dll.
cmake_policy(SET CMP0057 NEW) # if(... IN_LIST ...)
foreach(var OBJDUMP MODULE EXPORTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: -D${var}=... is missing")
  endif()
endforeach()

file(STRINGS ${EXPORTS} lines REGEX "^[ \t]*[^# \t]")
set(want)
foreach(line IN LISTS lines)
  string(REGEX MATCH "[^ \t]+" name "${line}")
  list(APPEND want ${name})
endforeach()
list(SORT want)

function(fail what)
  message(FATAL_ERROR "check_exports: ${MODULE}: ${what}")
endfunction()

function(objdump flag out_var)
  execute_process(COMMAND ${OBJDUMP} ${flag} ${MODULE} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${OBJDUMP} ${flag} failed: ${err}")
  endif()
  string(REPLACE ";" "," out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

set(have)
if(MODULE MATCHES "\\.[dD][lL][lL]$")
  objdump(-p dump)
  set(magic OFF)
  set(in_names OFF)
  set(imports)
  foreach(line IN LISTS dump)
    if(line MATCHES "^Magic[ \t]+020b")
      set(magic ON)
    elseif(line MATCHES "^[ \t]*DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" dll)
      list(APPEND imports ${dll})
    elseif(line MATCHES "^\t[0-9a-f]+\t +[0-9]+  ([^ \t]+)$")
      list(APPEND calls ${CMAKE_MATCH_1})
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names ON)
    elseif(in_names AND line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
      list(APPEND have ${CMAKE_MATCH_1})
    elseif(in_names)
      set(in_names OFF)
    endif()
  endforeach()
  if(NOT magic)
    fail("not a PE32+ (64-bit) image")
  endif()
  foreach(dll IN LISTS imports)
    if(dll MATCHES "cjson|pthread|stdc\\+\\+|libgcc")
      fail("imports ${dll}")
    endif()
  endforeach()
  if(DEFINED IMPORTS)
    string(REPLACE "," ";" expected "${IMPORTS}")
    string(TOLOWER "${expected}" expected)
    list(SORT expected)
    # A DLL may have two import entries (msvcrt.dll: MinGW's import library
    # and the build's own for _time32); the loader takes them alike.
    list(REMOVE_DUPLICATES imports)
    list(SORT imports)
    if(NOT imports STREQUAL expected)
      fail("imports [${imports}], expected [${expected}]")
    endif()
  endif()
  # Each function of the comma list NAMES must be imported (WANTED ON) or
  # must not be.
  function(check_calls names wanted)
    string(REPLACE "," ";" names "${names}")
    foreach(f IN LISTS names)
      set(imported OFF)
      if(f IN_LIST calls)
        set(imported ON)
      endif()
      if(wanted AND NOT imported)
        fail("does not import ${f}")
      elseif(imported AND NOT wanted)
        fail("imports ${f}")
      endif()
    endforeach()
  endfunction()
  check_calls("${CALLS}" ON)
  check_calls("${NOT_CALLS}" OFF)
else()
  objdump(-T dump)
  foreach(line IN LISTS dump)
    # Defined dynamic symbols: "ADDR FLAGS SECTION SIZE VERSION NAME".
    if(line MATCHES "^[0-9a-f]+ .* ([.][^ \t]+)[ \t]+[0-9a-f]+[ \t]+[^ \t]+[ \t]+([^ \t]+)$")
      list(APPEND have ${CMAKE_MATCH_2})
    endif()
  endforeach()
endif()

list(SORT have)
if(NOT have STREQUAL want)
  fail("exports [${have}], expected [${want}]")
endif()
message(STATUS "check_exports: ${MODULE}: exports [${have}]")
