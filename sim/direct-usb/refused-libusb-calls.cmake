# Writes the stand-in's refusal of every call the real libusb exports: a weak definition each, which
# the stand-in's own definitions override, so that a call it does not serve ends the program with a
# line that names it instead of reaching the real libusb, which would be handed the stand-in's
# devices and handles. Taken from the library itself, so that a newer libusb's calls are covered too.
#   cmake -DNM=... -DLIBUSB=libusb-1.0.so -DOUT=file.cpp -P refused-libusb-calls.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBUSB}" OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${LIBUSB} failed")
endif()
# Functions only (T, or i for an indirect one); a symbol version after @ is left out.
string(REGEX MATCHALL "[ \t][Ti][ \t]+libusb_[A-Za-z0-9_]+" found "${listing}")
list(TRANSFORM found REPLACE "^.*[ \t](libusb_[A-Za-z0-9_]+)$" "\\1")
list(REMOVE_DUPLICATES found)
list(SORT found)
if(NOT found)
  message(FATAL_ERROR "${LIBUSB} exports no libusb call")
endif()

set(text "// Made at build time from the calls that ${LIBUSB} exports.\n")
string(APPEND text "extern \"C\" {\n[[noreturn]] void swarmsim_refused_call(const char *call);\n")
foreach(call IN LISTS found)
  string(APPEND text "__attribute__((weak)) void ${call}();\n")
  string(APPEND text "__attribute__((weak)) void ${call}() { swarmsim_refused_call(\"${call}\"); }\n")
endforeach()
string(APPEND text "}\n")
# Left alone when unchanged, so that nothing is rebuilt for nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${text}" @ONLY)
