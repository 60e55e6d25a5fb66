# Warnings for every target of the project; errors when SWARMLINK_WERROR is on (CI turns it on).
function(swarmlink_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wstrict-prototypes>)
  if(SWARMLINK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
