# RapidJSON is header-only; it is reached through a folder of its own so the Windows
# cross-build does not see the Linux system include directory.
find_path(OSTRIK_RAPIDJSON_DIR rapidjson/document.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_rj ${CMAKE_BINARY_DIR}/deps/include)
file(MAKE_DIRECTORY ${_rj})
file(CREATE_LINK ${OSTRIK_RAPIDJSON_DIR}/rapidjson ${_rj}/rapidjson SYMBOLIC)
add_library(ostrik_rapidjson INTERFACE)
target_include_directories(ostrik_rapidjson SYSTEM INTERFACE ${_rj})

# ONNX Runtime, unpacked by scripts/setup.
set(OSTRIK_ORT_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime CACHE PATH "Unpacked ONNX Runtime")
if(NOT EXISTS ${OSTRIK_ORT_DIR}/include/onnxruntime_cxx_api.h)
  message(FATAL_ERROR "ONNX Runtime not found in ${OSTRIK_ORT_DIR}: run scripts/setup")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
if(WIN32)
  set(_ort_dll ${OSTRIK_ORT_DIR}/lib/win-x64/onnxruntime.dll)
  # MinGW's linker links straight against the DLL.
  set_target_properties(onnxruntime PROPERTIES IMPORTED_LOCATION ${_ort_dll} IMPORTED_IMPLIB ${_ort_dll})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  file(COPY ${_ort_dll} ${OSTRIK_ORT_DIR}/lib/win-x64/onnxruntime_providers_shared.dll DESTINATION ${CMAKE_BINARY_DIR}/bin)
else()
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION ${OSTRIK_ORT_DIR}/lib/linux-x64/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1)
endif()
target_include_directories(onnxruntime SYSTEM INTERFACE ${OSTRIK_ORT_DIR}/include)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(Threads REQUIRED)
endif()

if(OSTRIK_BUILD_TESTS AND WIN32)
  # No MinGW GoogleTest package exists: build it from Debian's sources with the cross toolchain.
  set(OSTRIK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${OSTRIK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(cmake/Wine.cmake)
elseif(OSTRIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OSTRIK_BUILD_TESTS)
  include(GoogleTest)
  # The system's Python with Debian's onnx and numpy, not whatever python3 is first on PATH.
  set(OSTRIK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with onnx and numpy for test models")
endif()
if(OSTRIK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
