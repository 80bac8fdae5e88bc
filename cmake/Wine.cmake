# Windows test programs run under Wine, each in the prefix in this build tree, so a run never
# touches the user's own prefix and a fresh build tree starts from a fresh one.
# ostrik_windows_exclude(TEST REASON): a discovered test that does not run on Windows, and why.
# Call it after gtest_discover_tests in the same folder.
function(ostrik_windows_exclude test reason)
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/windows_excluded.cmake)
  get_property(_started DIRECTORY PROPERTY OSTRIK_WINDOWS_EXCLUDED SET)
  if(NOT _started)
    file(WRITE ${_file} "")
    set_property(DIRECTORY PROPERTY OSTRIK_WINDOWS_EXCLUDED 1)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
  endif()
  file(APPEND ${_file} "# ${reason}\nset_tests_properties([==[${test}]==] PROPERTIES DISABLED TRUE)\n")
endfunction()

find_program(OSTRIK_WINE NAMES wine wine64)
if(NOT OSTRIK_WINE)
  message(STATUS "Wine not found: the Windows tests are built but cannot be run")
  return()
endif()
set(OSTRIK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(_run ${CMAKE_BINARY_DIR}/wine-run)
file(WRITE ${_run}.in [=[#!/bin/sh
# Runs a Windows program under Wine in the build tree's prefix.
export WINEPREFIX="@OSTRIK_WINEPREFIX@"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko prompts, no menu entries, no window.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Wine gives every process it starts its own standard error, and some of them outlive the
# program: the services the first program of a session boots, and the desktop (explorer.exe)
# that ONNX Runtime's DXGI probe starts, which stays some 40 s after its last client. A pipe
# reader such as CTest would wait for them to end. So the program writes its errors to an
# unlinked file, which tail copies out until the program itself ends.
err=$(mktemp) || exit 1
exec 5>"$err" 4<"$err"
rm -f "$err"
tail --pid=$$ -s 0.1 -c +1 -f <&4 >&2 4<&- 5>&- &
exec 2>&5 4<&- 5>&-
exec "@OSTRIK_WINE@" "$@"
]=])
configure_file(${_run}.in ${_run} @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_run})
# Listing a program's tests starts Wine; do it when the tests run, not in every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
