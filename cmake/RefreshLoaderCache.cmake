# swarmlink_refresh_loader_cache(COMPONENT <component> LIBRARY <file name> LIBDIR <dir>)
#
# A program linked against a shared library in a directory the dynamic loader searches finds it
# through the loader's cache (/etc/ld.so.cache), which only ldconfig updates: right after an
# install into /usr/local, programs fail with "error while loading shared libraries" until
# ldconfig runs. As other libraries' installs do, this runs ldconfig at the end of an install by
# root into such a directory. A DESTDIR install (a package being staged) leaves the cache alone,
# the package's own trigger updates it; for a directory the loader does not search, the install
# says how programs find the library, and Python programs the package.
function(swarmlink_refresh_loader_cache)
  cmake_parse_arguments(arg "" "COMPONENT;LIBRARY;LIBDIR" "" ${ARGN})
  install(CODE "set(swarmlink_loader_libdir \"${arg_LIBDIR}\")
set(swarmlink_loader_library \"${arg_LIBRARY}\")" COMPONENT ${arg_COMPONENT})
  install(CODE [==[
cmake_path(ABSOLUTE_PATH swarmlink_loader_libdir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
string(REGEX REPLACE "(.)/$" "\\1" swarmlink_loader_libdir "${swarmlink_loader_libdir}")
find_program(swarmlink_ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if("$ENV{DESTDIR}" STREQUAL "" AND swarmlink_ldconfig)
  # The directories the loader's cache covers: ldconfig -v lists them without -N/-X changing anything.
  execute_process(COMMAND "${swarmlink_ldconfig}" -v -N -X OUTPUT_VARIABLE swarmlink_listing ERROR_QUIET)
  file(REAL_PATH "${swarmlink_loader_libdir}" swarmlink_loader_real)
  set(swarmlink_searched FALSE)
  string(REPLACE "\n" ";" swarmlink_listing "${swarmlink_listing}")
  foreach(line IN LISTS swarmlink_listing)
    if(line MATCHES "^(/[^\t:]*):")
      file(REAL_PATH "${CMAKE_MATCH_1}" dir)
      if(dir STREQUAL swarmlink_loader_real)
        set(swarmlink_searched TRUE)
      endif()
    endif()
  endforeach()
  execute_process(COMMAND id -u OUTPUT_VARIABLE swarmlink_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(swarmlink_searched AND swarmlink_uid STREQUAL "0")
    message(STATUS "Updating the dynamic loader's cache: ldconfig")
    execute_process(COMMAND "${swarmlink_ldconfig}" RESULT_VARIABLE swarmlink_result)
    if(NOT swarmlink_result EQUAL 0)
      message(WARNING "ldconfig failed (${swarmlink_result}): run it as root before starting programs")
    endif()
  elseif(swarmlink_searched)
    message(STATUS "Run `sudo ldconfig` before starting programs: the loader finds "
      "${swarmlink_loader_library} in ${swarmlink_loader_libdir} through its cache")
  else()
    set(swarmlink_python_hint "")
    if(DEFINED swarmlink_python_dir)
      set(swarmlink_python_hint ", and Python programs with PYTHONPATH=${swarmlink_python_dir}")
    endif()
    message(STATUS "${swarmlink_loader_libdir} is not a directory the dynamic loader searches. "
      "Build programs with PKG_CONFIG_PATH=${swarmlink_loader_libdir}/pkgconfig "
      "(or CMAKE_PREFIX_PATH=${CMAKE_INSTALL_PREFIX}), run them with "
      "LD_LIBRARY_PATH=${swarmlink_loader_libdir}${swarmlink_python_hint}")
  endif()
endif()
]==] COMPONENT ${arg_COMPONENT})
endfunction()
