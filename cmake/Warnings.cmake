# Warnings for every target of the project; errors when SWARMLINK_WERROR is on (CI turns it on).
function(swarmlink_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wstrict-prototypes>)
  # GCC 12 at -O3 reports std::string and std::thread internals inlined from libstdc++ as
  # overlapping copies and out-of-bounds accesses that cannot happen (fixed in GCC 13). The
  # AddressSanitizer stage checks the real thing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict -Wno-array-bounds>)
  endif()
  if(SWARMLINK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
