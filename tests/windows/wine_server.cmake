# Starts (MODE=start) or stops (MODE=stop) the Wine of the build tree for a
# test run: one persistent wineserver that every test program of the run
# connects to, so a program starts in a fraction of a second instead of
# bringing up a server of its own; the first start also creates the Wine
# prefix (some seconds).  The ctest fixture "wine" runs it before and after
# the Windows tests.
#
#   cmake -DMODE=start|stop -DWINEPREFIX=... -DWINE64=... -DWINESERVER=... -P wine_server.cmake
foreach(var MODE WINEPREFIX WINE64 WINESERVER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "wine_server: -D${var}=... is missing")
  endif()
endforeach()
set(ENV{WINEPREFIX} ${WINEPREFIX})
set(ENV{WINEDEBUG} -all)

# The server leaves for the background: it must not hold ctest's pipes.
function(run)
  execute_process(COMMAND ${ARGN} INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                  RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "wine_server: ${ARGN} failed (${rc})")
  endif()
endfunction()

# Ends the server of the prefix and whatever still runs in it, if any.
function(stop_server)
  execute_process(COMMAND ${WINESERVER} -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null TIMEOUT 30)
  execute_process(COMMAND ${WINESERVER} -w INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null TIMEOUT 30)
endfunction()

# The test installations and folders the programs leave in the prefix's
# temporary folder: a DLL loaded from one cannot be deleted while the
# program that loaded it runs, so the programs' own clean-up leaves them.
function(remove_leftovers)
  file(GLOB leftovers LIST_DIRECTORIES true ${WINEPREFIX}/drive_c/users/*/Temp/clt_*)
  if(leftovers)
    file(REMOVE_RECURSE ${leftovers})
  endif()
endfunction()

if(MODE STREQUAL "start")
  file(MAKE_DIRECTORY ${WINEPREFIX})
  # Persistent, yet gone a minute after its last client even when the run
  # is interrupted before the fixture's stop.  A server still running in
  # the prefix (a program run by hand a moment ago) refuses to be started
  # again; it is ended first, since it would leave when its last client
  # goes, in the middle of the run.
  execute_process(COMMAND ${WINESERVER} -p60 INPUT_FILE /dev/null OUTPUT_FILE /dev/null
                  ERROR_FILE /dev/null RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    stop_server()
    run(${WINESERVER} -p60)
  endif()
  run(${WINE64} wineboot -i)
  remove_leftovers()
elseif(MODE STREQUAL "stop")
  # A server that is not running is not an error.
  stop_server()
  remove_leftovers()
else()
  message(FATAL_ERROR "wine_server: MODE is start or stop, not ${MODE}")
endif()
