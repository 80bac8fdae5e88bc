# Build settings shared with the host side and with whoever packages definitions.
# The defaults are development values; a product build passes its own with -D.

set(OSTRIK_BUS_KEY_CONSTANTS
  "0x6F73A1D3;0x2B9E4C17;0xD1580AE9;0x93C7F265;0x4E0B7D2A;0xA86219FC;0x17F4E0B5"
  CACHE STRING "The seven 32-bit key-building constants of the bus key (hex, ';'-separated)")
set(OSTRIK_MODEL_FILE_KEY
  "5a3c91e47f0b2d68c1a9e3577d24b8f16e5d0c9a3b72f4e81d6c5b4a39281706"
  CACHE STRING "The 32-byte key of encrypted definition files (64 hex digits, no zero byte)")

list(LENGTH OSTRIK_BUS_KEY_CONSTANTS _n)
if(NOT _n EQUAL 7)
  message(FATAL_ERROR "OSTRIK_BUS_KEY_CONSTANTS needs exactly 7 values")
endif()
set(OSTRIK_BUS_KEY_CONSTANTS_INIT "")
foreach(c IN LISTS OSTRIK_BUS_KEY_CONSTANTS)
  string(STRIP "${c}" c)
  if(NOT c MATCHES "^0[xX][0-9a-fA-F]+$")
    message(FATAL_ERROR "OSTRIK_BUS_KEY_CONSTANTS: '${c}' is not a hex value")
  endif()
  string(APPEND OSTRIK_BUS_KEY_CONSTANTS_INIT "${c}u, ")
endforeach()

string(LENGTH "${OSTRIK_MODEL_FILE_KEY}" _len)
if(NOT _len EQUAL 64 OR NOT OSTRIK_MODEL_FILE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "OSTRIK_MODEL_FILE_KEY needs 64 hex digits")
endif()
# Held as integers whose low byte is the key byte plus 128, then the end marker 128.
set(OSTRIK_MODEL_FILE_KEY_INIT "")
foreach(i RANGE 0 62 2)
  string(SUBSTRING "${OSTRIK_MODEL_FILE_KEY}" ${i} 2 _hex)
  math(EXPR _b "0x${_hex}")
  if(_b EQUAL 0)
    message(FATAL_ERROR "OSTRIK_MODEL_FILE_KEY may not hold a zero byte")
  endif()
  math(EXPR _v "(${_b} + 128) % 256")
  string(APPEND OSTRIK_MODEL_FILE_KEY_INIT "${_v}, ")
endforeach()
string(APPEND OSTRIK_MODEL_FILE_KEY_INIT "128")

set(OSTRIK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrik_settings.h.in ${OSTRIK_GENERATED_DIR}/ostrik_settings.h @ONLY)
add_library(ostrik_settings INTERFACE)
target_include_directories(ostrik_settings INTERFACE ${OSTRIK_GENERATED_DIR})
