# Runs at install time (install(CODE) in Install.cmake sets the SWARMLINK_PY_* variables): the
# directory depends on the prefix of this install (--prefix, or /usr when CPack builds the Debian
# package), which is known only now. Beside the package goes _location.py, the library's path
# relative to the package, so that an install under a prefix the dynamic loader does not search
# still finds its own library, and the tree may be moved.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT SWARMLINK_PY_DIR_OVERRIDE STREQUAL "")
  set(dir "${SWARMLINK_PY_DIR_OVERRIDE}")
elseif(prefix MATCHES "(^|/)usr/?$")  # also CPack's staging tree .../usr for the Debian package
  set(dir "${SWARMLINK_PY_DIR_USR}")
elseif(prefix MATCHES "(^|/)usr/local/?$")
  set(dir "${SWARMLINK_PY_DIR_USR_LOCAL}")
else()
  set(dir "${SWARMLINK_PY_DIR_OTHER}")
endif()
cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${prefix}" OUTPUT_VARIABLE package_parent)
cmake_path(ABSOLUTE_PATH SWARMLINK_PY_LIBDIR BASE_DIRECTORY "${prefix}" OUTPUT_VARIABLE libdir)
file(RELATIVE_PATH library_from_package "${package_parent}/swarmlink" "${libdir}/${SWARMLINK_PY_SONAME}")

file(INSTALL "${SWARMLINK_PY_SOURCE}" DESTINATION "${package_parent}"
     FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
file(WRITE "${SWARMLINK_PY_WORK}/_location.py"
     "\"\"\"Written by the install: where libswarmlink is, relative to this package.\"\"\"\n\n"
     "LIBRARY_FROM_PACKAGE = \"${library_from_package}\"\n")
file(INSTALL "${SWARMLINK_PY_WORK}/_location.py" DESTINATION "${package_parent}/swarmlink")
# For the install's last line (RefreshLoaderCache.cmake), which names it for PYTHONPATH.
set(swarmlink_python_dir "${package_parent}")
