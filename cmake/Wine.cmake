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

# Wine 10 comes from the Debian trixie root that scripts/setup makes (scripts/wine-root); every
# program runs inside it. An empty OSTRIK_WINE_ROOT runs the host's own Wine instead.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_cache $ENV{XDG_CACHE_HOME})
else()
  set(_cache $ENV{HOME}/.cache)
endif()
set(OSTRIK_WINE_ROOT ${_cache}/ostrik/wine-root CACHE PATH
  "Root with the Wine the Windows tests run under (scripts/wine-root); empty: the host's Wine")
if(OSTRIK_WINE_ROOT)
  if(NOT EXISTS ${OSTRIK_WINE_ROOT}/usr/lib/wine/wine64)
    message(STATUS "No Wine root in ${OSTRIK_WINE_ROOT} (scripts/setup makes it): the Windows tests are built but cannot be run")
    return()
  endif()
  set(OSTRIK_WINE /usr/bin/wine)
  set(OSTRIK_WINESERVER /usr/bin/wineserver)
else()
  find_program(OSTRIK_WINE NAMES wine wine64)
  find_program(OSTRIK_WINESERVER NAMES wineserver)
  if(NOT OSTRIK_WINE)
    message(STATUS "Wine not found: the Windows tests are built but cannot be run")
    return()
  endif()
endif()
set(OSTRIK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# wine-root COMMAND...: runs a command of the root in a mount namespace of its own, with the
# trees a test reads or writes bound at their own paths: the sources and both build trees, the
# MinGW runtime the PE comparison reads, /tmp, /dev, /proc and /sys. The mounts go away with
# the command, also when it is killed; the wine server of a run and its programs meet through
# the shared /tmp and the prefix.
set(_binds ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
if(OSTRIK_LINUX_BUILD_DIR)
  list(APPEND _binds ${OSTRIK_LINUX_BUILD_DIR})
endif()
set(_readonly)
foreach(d /usr/lib/gcc/x86_64-w64-mingw32 /usr/lib/gcc/i686-w64-mingw32 /usr/x86_64-w64-mingw32 /usr/i686-w64-mingw32)
  if(IS_DIRECTORY ${d})
    list(APPEND _readonly ${d})
  endif()
endforeach()
list(JOIN _binds " " OSTRIK_WINE_BINDS)
list(JOIN _readonly " " OSTRIK_WINE_READONLY)
set(_root ${CMAKE_BINARY_DIR}/wine-root)
file(WRITE ${_root}.in [=[#!/bin/sh
# Runs a command inside the Wine root, in the working folder it was called from.
root="@OSTRIK_WINE_ROOT@"
if [ -z "$root" ]; then exec "$@"; fi
if [ "$(id -u)" != 0 ]; then
  echo "wine-root: the Windows tests run in a chroot, which needs root" >&2
  exit 126
fi
exec unshare --mount --propagation private -- /bin/sh -euc '
  root=$1 here=$2
  shift 2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount --bind /tmp "$root/tmp"
  for d in @OSTRIK_WINE_BINDS@; do
    mkdir -p "$root$d"
    mount --rbind "$d" "$root$d"
  done
  for d in @OSTRIK_WINE_READONLY@; do
    mkdir -p "$root$d"
    mount --rbind "$d" "$root$d"
    mount -o remount,bind,ro "$root$d"
  done
  exec chroot "$root" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$here" "$@"' _ "$root" "$(pwd)" "$@"
]=])
configure_file(${_root}.in ${_root} @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_run ${CMAKE_BINARY_DIR}/wine-run)
file(WRITE ${_run}.in [=[#!/bin/sh
# Runs a Windows program under Wine in the build tree's prefix.
export WINEPREFIX="@OSTRIK_WINEPREFIX@"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko prompts, no menu entries, no window (nor a look for a Wayland display).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winewayland.drv=d"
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
exec "@_root@" "@OSTRIK_WINE@" "$@"
]=])
configure_file(${_run}.in ${_run} @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# wine-server -p | -k: the one wine server of a test run, in the same root and prefix.
set(_server ${CMAKE_BINARY_DIR}/wine-server)
file(WRITE ${_server}.in [=[#!/bin/sh
export WINEPREFIX="@OSTRIK_WINEPREFIX@"
exec "@_root@" "@OSTRIK_WINESERVER@" "$@"
]=])
configure_file(${_server}.in ${_server} @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_run})
# Listing a program's tests starts Wine; do it when the tests run, not in every build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
