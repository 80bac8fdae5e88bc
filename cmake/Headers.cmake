# What a library lets others include. Every header is reached by its path from the source root
# ("bus/vessik.h"), but no target sees the source root itself: each library stages links to the
# headers it offers in a folder of its own under the build tree and exports only that folder, so
# a target can include nothing from a library it does not link.
#
#   ostrik_headers(<target> <header>...)
#
# Headers are named relative to the calling folder. One call per target: the staged folder is
# rebuilt from the list at every configure, so a header taken off the list can no longer be
# included. Headers meant for a library's own sources only go to an INTERFACE library of their
# own that the library links PRIVATE (see platform/).
function(ostrik_headers target)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${dir})
  foreach(header IN LISTS ARGN)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "ostrik_headers(${target}): no ${source}")
    endif()
    file(RELATIVE_PATH path ${CMAKE_SOURCE_DIR} ${source})
    get_filename_component(parent ${dir}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${dir}/${path} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
    target_sources(${target} PRIVATE ${ARGN})
  endif()
endfunction()
