# The public root certificates that the relay agent trusts for wss (it never
# consults the operating system's store): Mozilla's root set as the certifi
# package ships it, from a pinned, checksum-verified wheel. Nothing of it is
# kept in this repository: the wheel is fetched with pip at configure time
# (or taken from ORVAN_CERTIFI_WHEEL), and its certificates are compiled
# into a generated source file, ORVAN_PUBLIC_ROOTS_SOURCE.
set(ORVAN_CERTIFI_VERSION "2026.5.20")
set(ORVAN_CERTIFI_SHA256 "3c52e209ba0a4ad7aebe60436a4ab349c39e1e602e8c134221e546902ad25897")
set(ORVAN_CERTIFI_WHEEL "$ENV{ORVAN_CERTIFI_WHEEL}" CACHE FILEPATH "Local copy of the certifi wheel")

set(_certifi_dir "${CMAKE_BINARY_DIR}/_deps/certifi")
set(_certifi_name "certifi-${ORVAN_CERTIFI_VERSION}-py3-none-any.whl")
set(_certifi_wheel "${_certifi_dir}/${_certifi_name}")
set(_certifi_cache "$ENV{HOME}/.cache/orvan-build/${_certifi_name}")

include(${CMAKE_CURRENT_LIST_DIR}/Verified.cmake)

file(MAKE_DIRECTORY "${_certifi_dir}")
orvan_verified_file("${_certifi_wheel}" "${ORVAN_CERTIFI_SHA256}" _certifi_have)
foreach(_candidate "${ORVAN_CERTIFI_WHEEL}" "${_certifi_cache}")
  if(NOT _certifi_have)
    orvan_verified_file("${_candidate}" "${ORVAN_CERTIFI_SHA256}" _certifi_have)
    if(_certifi_have)
      file(COPY_FILE "${_candidate}" "${_certifi_wheel}")
    endif()
  endif()
endforeach()
foreach(_cmd "${Python_EXECUTABLE}|-m|pip" "python3|-m|pip" "pip3")
  if(NOT _certifi_have)
    string(REPLACE "|" ";" _cmd "${_cmd}")
    execute_process(
      COMMAND ${_cmd} download --quiet --no-deps --only-binary :all: "certifi==${ORVAN_CERTIFI_VERSION}"
              -d "${_certifi_dir}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    orvan_verified_file("${_certifi_wheel}" "${ORVAN_CERTIFI_SHA256}" _certifi_have)
    if(_certifi_have)
      get_filename_component(_cache_dir "${_certifi_cache}" DIRECTORY)
      file(MAKE_DIRECTORY "${_cache_dir}")
      file(COPY_FILE "${_certifi_wheel}" "${_certifi_cache}")
    endif()
  endif()
endforeach()
if(NOT _certifi_have)
  message(FATAL_ERROR "could not obtain certifi ${ORVAN_CERTIFI_VERSION} with SHA-256 ${ORVAN_CERTIFI_SHA256}; "
                      "download the wheel and pass -DORVAN_CERTIFI_WHEEL=<path>")
endif()

set(_certifi_pem "${_certifi_dir}/${ORVAN_CERTIFI_VERSION}/certifi/cacert.pem")
if(NOT EXISTS "${_certifi_pem}")
  file(ARCHIVE_EXTRACT INPUT "${_certifi_wheel}" DESTINATION "${_certifi_dir}/${ORVAN_CERTIFI_VERSION}"
       PATTERNS "certifi/cacert.pem")
endif()

# Only the certificates themselves (the bundle's comment lines are dropped).
file(READ "${_certifi_pem}" _certifi_text)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certifi_certs "${_certifi_text}")
list(LENGTH _certifi_certs _certifi_count)
if(_certifi_count LESS 50)
  message(FATAL_ERROR "certifi ${ORVAN_CERTIFI_VERSION}: only ${_certifi_count} certificates found")
endif()
string(JOIN "\n" ORVAN_PUBLIC_ROOTS_PEM ${_certifi_certs})
set(ORVAN_PUBLIC_ROOTS_SOURCE "${CMAKE_BINARY_DIR}/generated/public_roots_data.cpp")
file(CONFIGURE OUTPUT "${ORVAN_PUBLIC_ROOTS_SOURCE}" @ONLY CONTENT
"// Generated at configure time from certifi @ORVAN_CERTIFI_VERSION@ (@_certifi_count@ certificates); do not edit.
#include \"tunnels/public_roots.hpp\"

namespace tunnels {

const char kPublicRootsPem[] = R\"PEM(@ORVAN_PUBLIC_ROOTS_PEM@
)PEM\";
const std::size_t kPublicRootsPemSize = sizeof(kPublicRootsPem) - 1;

}  // namespace tunnels
")
