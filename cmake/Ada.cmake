# WHATWG URL parsing comes from ada, built from its pinned, checksum-verified
# source distribution. Nothing of it is kept in this repository: the archive
# is fetched with pip at configure time (or taken from ORVAN_ADA_SDIST) and
# unpacked into the build tree.
set(ORVAN_ADA_VERSION "4.0.0")
set(ORVAN_ADA_SHA256 "9f399ec867349800a4c2d3aa8df8c533c340494b04d34b1f082b97d9a8b76a07")
set(ORVAN_ADA_SDIST "$ENV{ORVAN_ADA_SDIST}" CACHE FILEPATH "Local copy of the ada-url source distribution")

set(_ada_dir "${CMAKE_BINARY_DIR}/_deps/ada")
set(_ada_archive "${_ada_dir}/ada_url-${ORVAN_ADA_VERSION}.tar.gz")
set(_ada_cache "$ENV{HOME}/.cache/orvan-build/ada_url-${ORVAN_ADA_VERSION}.tar.gz")

include(${CMAKE_CURRENT_LIST_DIR}/Verified.cmake)

file(MAKE_DIRECTORY "${_ada_dir}")
orvan_verified_file("${_ada_archive}" "${ORVAN_ADA_SHA256}" _have)
if(NOT _have AND ORVAN_ADA_SDIST)
  orvan_verified_file("${ORVAN_ADA_SDIST}" "${ORVAN_ADA_SHA256}" _ok)
  if(_ok)
    file(COPY_FILE "${ORVAN_ADA_SDIST}" "${_ada_archive}")
    set(_have TRUE)
  endif()
endif()
if(NOT _have)
  orvan_verified_file("${_ada_cache}" "${ORVAN_ADA_SHA256}" _ok)
  if(_ok)
    file(COPY_FILE "${_ada_cache}" "${_ada_archive}")
    set(_have TRUE)
  endif()
endif()
if(NOT _have)
  # pip is not always importable inside an isolated build environment, so try
  # the build interpreter first and the system's pip after it.
  set(_pip_cmds "${Python_EXECUTABLE}|-m|pip" "python3|-m|pip" "pip3" "pip")
  foreach(_cmd IN LISTS _pip_cmds)
    string(REPLACE "|" ";" _cmd "${_cmd}")
    execute_process(
      COMMAND ${_cmd} download --quiet --no-deps --no-binary :all: --no-build-isolation
              "ada-url==${ORVAN_ADA_VERSION}" -d "${_ada_dir}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      break()
    endif()
    execute_process(
      COMMAND ${_cmd} download --quiet --no-deps --no-binary :all:
              "ada-url==${ORVAN_ADA_VERSION}" -d "${_ada_dir}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      break()
    endif()
  endforeach()
  orvan_verified_file("${_ada_archive}" "${ORVAN_ADA_SHA256}" _have)
  if(NOT _have)
    message(FATAL_ERROR "could not obtain ada-url ${ORVAN_ADA_VERSION} with SHA-256 ${ORVAN_ADA_SHA256}; "
                        "download the source distribution and pass -DORVAN_ADA_SDIST=<path>")
  endif()
  get_filename_component(_cache_dir "${_ada_cache}" DIRECTORY)
  file(MAKE_DIRECTORY "${_cache_dir}")
  file(COPY_FILE "${_ada_archive}" "${_ada_cache}")
endif()

set(_ada_src "${_ada_dir}/ada_url-${ORVAN_ADA_VERSION}/ada_url")
if(NOT EXISTS "${_ada_src}/ada.cpp")
  file(ARCHIVE_EXTRACT INPUT "${_ada_archive}" DESTINATION "${_ada_dir}"
       PATTERNS "ada_url-${ORVAN_ADA_VERSION}/ada_url/ada.cpp" "ada_url-${ORVAN_ADA_VERSION}/ada_url/ada.h"
                "ada_url-${ORVAN_ADA_VERSION}/LICENSE")
endif()

add_library(ada STATIC "${_ada_src}/ada.cpp")
target_include_directories(ada SYSTEM PUBLIC "${_ada_src}")
target_compile_definitions(ada PUBLIC ADA_INCLUDE_URL_PATTERN=0)
target_compile_options(ada PRIVATE -w)
