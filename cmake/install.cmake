# What `cmake --install build/default --prefix /opt/clt-net-agent` lays out:
# the agent tree that dist/clt-net-agent.service runs, and nothing else.
#   bin/      the programs, the module, its sibling modules and the agent
#             libraries (found through their $ORIGIN run path)
#   config/   the shipped configuration; a file already there is never
#             overwritten: a differing new default goes beside it as
#             NAME.ini.dist (cmake/place_config.cmake)
#   var/      log/agent/clt_net, spool/upload2mgr, run, cache: created empty
#             (what is already there is left alone), every folder 0700
#   CLT_INSTALL_MANDIR/man5, man8   the manual pages (share/man; give an
#             absolute path, e.g. /usr/local/share/man, to put them on the
#             system's manual path instead)
# The programs find their installation from their own folder, so the tree
# may be installed under any prefix.

set(CLT_INSTALL_MANDIR share/man CACHE STRING "Where the manual pages go (relative to the prefix, or absolute)")

get_property(CLT_INSTALL_TARGETS GLOBAL PROPERTY CLT_STAGED_TARGETS)
install(TARGETS ${CLT_INSTALL_TARGETS} RUNTIME DESTINATION bin LIBRARY DESTINATION bin)

install(CODE "
  include(\"${CMAKE_SOURCE_DIR}/cmake/place_config.cmake\")
  clt_place_config(\"${CMAKE_SOURCE_DIR}/conf\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/config\" \"\")
  foreach(dir var var/log var/log/agent var/log/agent/clt_net var/spool var/spool/upload2mgr var/run var/cache)
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    file(MAKE_DIRECTORY \"\${path}\")
    file(CHMOD \"\${path}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
")

get_property(CLT_MAN_PAGES GLOBAL PROPERTY CLT_MAN_PAGES)
foreach(page ${CLT_MAN_PAGES})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${page} DESTINATION ${CLT_INSTALL_MANDIR}/man${section})
endforeach()
