# The direct transport's stand-in for libusb is preloaded in front of the real libusb, which stays
# loaded behind it: a libusb call that the library or a tool makes and the stand-in does not serve
# would end the program (the stand-in's weak refusals), and one it lacks altogether would reach the
# real libusb with the stand-in's devices and handles, and crash. Fails naming every such call.
#   cmake -DNM=... -DSTAND_IN=... -DIMPORTERS=a,b,... -DLIBUSB=libusb-1.0.so -P check-stand-in-symbols.cmake
cmake_minimum_required(VERSION 3.25)

# types: the nm letters to take (T: a call defined in full, W: a weak one, a refusal).
function(libusb_symbols file mode types out)
  execute_process(COMMAND "${NM}" -D ${mode} "${file}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} ${mode} ${file} failed")
  endif()
  string(REGEX MATCHALL "[ \t][${types}][ \t]+libusb_[A-Za-z0-9_]+" found "${listing}")
  list(TRANSFORM found REPLACE "^.*[ \t](libusb_[A-Za-z0-9_]+)$" "\\1")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

libusb_symbols("${STAND_IN}" --defined-only T defined)
if(NOT defined)
  message(FATAL_ERROR "${STAND_IN} exports no libusb call at all")
endif()
string(REPLACE "," ";" importers "${IMPORTERS}")
set(missing "")
foreach(importer IN LISTS importers)
  libusb_symbols("${importer}" --undefined-only A-Za-z imported)
  foreach(symbol IN LISTS imported)
    if(NOT symbol IN_LIST defined)
      list(APPEND missing "${symbol} (imported by ${importer})")
    endif()
  endforeach()
endforeach()
libusb_symbols("${STAND_IN}" --defined-only TW served_or_refused)
libusb_symbols("${LIBUSB}" --defined-only Ti exported)
foreach(symbol IN LISTS exported)
  if(NOT symbol IN_LIST served_or_refused)
    list(APPEND missing "${symbol} (exported by ${LIBUSB}, neither served nor refused)")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "the stand-in for libusb lacks calls that would reach the real libusb:\n  ${text}")
endif()
message(STATUS "every libusb call of ${IMPORTERS} is the stand-in's")
