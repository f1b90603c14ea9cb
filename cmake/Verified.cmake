# Pinned downloads are used only when their SHA-256 is the expected one.
include_guard(GLOBAL)

# Sets `out` to TRUE when `path` names an existing file whose SHA-256 is
# `sha256`, else to FALSE.
function(orvan_verified_file path sha256 out)
  set(${out} FALSE PARENT_SCOPE)
  if(path AND EXISTS "${path}")
    file(SHA256 "${path}" _sum)
    if(_sum STREQUAL sha256)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()
