# Places the shipped configuration (every file of CLT_CONF_SRC) into an
# agent's config folder CLT_CONF_DEST without ever overwriting a file a
# person edited:
#   - a file that is not there yet is copied;
#   - a file equal to the new default is left as it is;
#   - with CLT_CONF_RECORD (a folder holding the defaults placed last time),
#     a file still equal to the last default is brought up to date; a file
#     placed before there was a record counts as unedited when it equals a
#     default the source's git history once shipped;
#   - any other file is kept, and the new default goes beside it as
#     NAME.dist, which the output names.
# The staged agent is placed with a record (a build refreshes its untouched
# defaults); an installation without one (existing files are never
# replaced).  Run with cmake -P, or include()d by the install script.

function(clt_same_file a b out)
  file(SHA256 ${a} ha)
  file(SHA256 ${b} hb)
  if(ha STREQUAL hb)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# At most this many past versions of a default are compared.
set(CLT_CONF_HISTORY_MAX 100)

# TRUE in OUT when FILE equals a version of SRC that git once committed.
function(clt_was_shipped file src out)
  set(${out} FALSE PARENT_SCOPE)
  find_program(CLT_GIT git)
  if(NOT CLT_GIT)
    return()
  endif()
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(name ${src} NAME)
  execute_process(COMMAND ${CLT_GIT} -C ${dir} log -n ${CLT_CONF_HISTORY_MAX} --format=%H -- ${name}
                  OUTPUT_VARIABLE revs RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR NOT revs)
    return()
  endif()
  file(READ ${file} text)
  string(REPLACE "\n" ";" revs "${revs}")
  foreach(rev ${revs})
    execute_process(COMMAND ${CLT_GIT} -C ${dir} show ${rev}:./${name}
                    OUTPUT_VARIABLE old RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND old STREQUAL text)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(clt_place_config src_dir dest_dir record_dir)
  file(MAKE_DIRECTORY ${dest_dir})
  if(record_dir)
    file(MAKE_DIRECTORY ${record_dir})
  endif()
  file(GLOB defaults LIST_DIRECTORIES false ${src_dir}/*)
  foreach(src ${defaults})
    get_filename_component(name ${src} NAME)
    if(name MATCHES "^\\.")
      continue() # hidden files are no defaults
    endif()
    set(dest ${dest_dir}/${name})
    set(kept FALSE)
    if(NOT EXISTS ${dest})
      file(COPY_FILE ${src} ${dest})
      message(STATUS "Config: ${dest}")
    else()
      clt_same_file(${dest} ${src} same)
      set(untouched FALSE)
      if(NOT same AND record_dir AND EXISTS ${record_dir}/${name})
        clt_same_file(${dest} ${record_dir}/${name} untouched)
      elseif(NOT same AND record_dir)
        clt_was_shipped(${dest} ${src} untouched)
      endif()
      if(same)
        if(EXISTS ${dest}.dist)
          file(REMOVE ${dest}.dist) # the edited copy it stood beside is gone
        endif()
      elseif(untouched)
        file(COPY_FILE ${src} ${dest})
        message(STATUS "Config: ${dest} (updated to the new default)")
      else()
        set(kept TRUE)
        file(COPY_FILE ${src} ${dest}.dist ONLY_IF_DIFFERENT)
        message(STATUS "Config: kept the edited ${dest}; the new default is beside it: ${dest}.dist")
      endif()
    endif()
    if(record_dir AND NOT kept)
      file(COPY_FILE ${src} ${record_dir}/${name} ONLY_IF_DIFFERENT)
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CLT_CONF_SRC AND CLT_CONF_DEST)
  clt_place_config(${CLT_CONF_SRC} ${CLT_CONF_DEST} "${CLT_CONF_RECORD}")
endif()
