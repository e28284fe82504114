# The agent libraries of the Windows build, for now: the event-loop library
# and the base library as real DLLs, and import libraries made from the
# export lists of the IPC libraries, which do not build for Windows yet.
# The module links against all four exactly as it will against the real
# ones.  Included by the top-level CMakeLists.txt in place of agent/.
add_subdirectory(${CMAKE_SOURCE_DIR}/agent/cl_ev ${CMAKE_BINARY_DIR}/agent/cl_ev)

# tavbase_win32.cpp and tavbase_files_win32.cpp take the places of
# tavbase.cpp and tavbase_files.cpp; the other files build unchanged, with
# the few POSIX names Windows lacks (platform/windows/posix_compat.h).
set(clt_tavbase_dir ${CMAKE_SOURCE_DIR}/agent/tavbase)
add_library(tavbase SHARED
  ${clt_tavbase_dir}/tavbase_win32.cpp ${clt_tavbase_dir}/tavbase_files_win32.cpp
  ${clt_tavbase_dir}/tavbase_format.cpp
  ${clt_tavbase_dir}/tavbase_log.cpp ${clt_tavbase_dir}/tavbase_ini.cpp
  ${clt_tavbase_dir}/tavbase_xhash.cpp ${clt_tavbase_dir}/tavbase_json.cpp
  ${clt_tavbase_dir}/tavbase_keepalive.cpp ${clt_tavbase_dir}/tavbase_watch.cpp
  ${clt_tavbase_dir}/libtavbase.def)
target_compile_options(tavbase PRIVATE -include ${CMAKE_SOURCE_DIR}/platform/windows/posix_compat.h)
target_link_libraries(tavbase PUBLIC cjson clt_win32 PRIVATE ZLIB::ZLIB advapi32 Threads::Threads)
clt_stage(tavbase)
set_property(GLOBAL APPEND PROPERTY CLT_STAGED_TARGETS tavbase)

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
