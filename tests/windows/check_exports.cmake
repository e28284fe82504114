# Checks what the built module shows the loader, with binutils' objdump:
# it exports exactly the functions of src/exports.txt, under those names.
# For a Windows DLL it also checks that it is PE32+ and imports exactly the
# DLLs of IMPORTS (any case), so that no DLL of cJSON, winpthread,
# libstdc++ or libgcc (or anything else unplanned) is needed beside it.
#
#   cmake -DOBJDUMP=... -DMODULE=... -DEXPORTS=src/exports.txt
#         [-DIMPORTS=a.dll,b.dll] -P check_exports.cmake
#
# Runs on the build machine: the mingw test preset checks the DLL, the Linux
# presets the .so; by hand it checks any zel_clt_net.35.dll.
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
    list(SORT imports)
    if(NOT imports STREQUAL expected)
      fail("imports [${imports}], expected [${expected}]")
    endif()
  endif()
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
