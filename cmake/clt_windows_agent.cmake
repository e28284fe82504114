# The agent libraries of the Windows build that do not build for Windows
# yet: import libraries made from the export lists of the IPC libraries, so
# that the module links against them exactly as it will against the real
# ones.  Included by agent/CMakeLists.txt in place of agent/ipc.
set(clt_implib_dir ${CMAKE_BINARY_DIR}/_deps/implib)
file(MAKE_DIRECTORY ${clt_implib_dir})
foreach(lib ipc_handler tavipc)
  set(def ${CMAKE_SOURCE_DIR}/agent/ipc/lib${lib}.def)
  set(implib ${clt_implib_dir}/lib${lib}.dll.a)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-lib ${implib}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make ${implib} from ${def}")
  endif()
  add_library(${lib} SHARED IMPORTED GLOBAL)
  set_target_properties(${lib} PROPERTIES IMPORTED_IMPLIB ${implib})
endforeach()
