# swarmlink(3) sums up the whole public header: every call and every constant it declares has an
# entry (by name) in the manual page, so a call added to the header without one fails here.
#   cmake -DHEADER=<swarmlink-lib.h> -DPAGE=<swarmlink.3> -P check-man-page.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${HEADER}" header)
# Constants: #define SWARMLINK_<NAME>, but not the header's own guard and export macro.
string(REGEX MATCHALL "\n[ \t]*#[ \t]*define[ \t]+SWARMLINK_[A-Z0-9_]+" defines "\n${header}")
set(names "")
foreach(define IN LISTS defines)
  string(REGEX REPLACE ".*define[ \t]+" "" name "${define}")
  if(NOT name MATCHES "^SWARMLINK_(API|LIB_H)$")
    list(APPEND names ${name})
  endif()
endforeach()
# Calls: SWARMLINK_API <return type> <name>(..., preprocessor lines left out.
string(REGEX REPLACE "\n[ \t]*#[^\n]*" "\n" declarations "\n${header}")
string(REGEX MATCHALL "SWARMLINK_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" declarations "${declarations}")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" "\\1" name "${declaration}")
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)
foreach(name IN ITEMS startCommunication getProximity setCompletePacketForAll CommThread)
  if(NOT name IN_LIST names)
    message(FATAL_ERROR "parsing ${HEADER} did not find ${name}: found '${names}'")
  endif()
endforeach()

file(READ "${PAGE}" page)
# A name counts where it stands as a whole word once the font escapes are gone; as part of a longer
# name (setRed in setRedForAll) it does not.
string(REGEX REPLACE "\\\\f[BIRP]" " " page "${page}")
set(missing "")
foreach(name IN LISTS names)
  if(NOT page MATCHES "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${PAGE} has no entry for: ${missing}")
endif()
list(LENGTH names count)
message(STATUS "swarmlink(3) names all ${count} calls and constants of the header")
