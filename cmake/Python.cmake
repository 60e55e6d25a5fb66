# The Python package (python/swarmlink): pure Python on ctypes, so one copy serves every Python 3
# of the machine. The system's python3 comes first: its packages (Debian's python3-pytest,
# python3-numpy) are the ones the tests use, whatever interpreter a PATH puts first.
find_program(SWARMLINK_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT SWARMLINK_PYTHON3)
  find_program(SWARMLINK_PYTHON3 NAMES python3)
endif()

set(SWARMLINK_PYTHON_INSTALL_DIR "" CACHE STRING
    "Directory below the prefix for the Python package; empty: where that prefix's python3 looks (Debian: lib/python3/dist-packages under /usr)")

# Where python3 looks for pure packages below a prefix: under /usr Debian's version-independent
# dist-packages, under /usr/local Debian's local one, under any other prefix site-packages (which
# a program reaches through PYTHONPATH).
set(swarmlink_python_dirs "lib/python3/dist-packages;lib/python3/dist-packages;lib/python3/site-packages")
if(SWARMLINK_PYTHON3)
  execute_process(
    COMMAND ${SWARMLINK_PYTHON3} -c [[
import os, sysconfig
names = sysconfig.get_scheme_names()
def below(scheme, base, prefix):
    path = sysconfig.get_path("purelib", scheme, vars={"base": base, "platbase": base})
    return os.path.relpath(path, prefix)
print(";".join([
    below("deb_system" if "deb_system" in names else "posix_prefix", "/usr", "/usr"),
    below("posix_local", "/usr", "/usr/local") if "posix_local" in names else below("posix_prefix", "/usr/local", "/usr/local"),
    below("posix_prefix", "/prefix", "/prefix"),
]))
]]
    OUTPUT_VARIABLE swarmlink_python_dirs_found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(result EQUAL 0)
    set(swarmlink_python_dirs "${swarmlink_python_dirs_found}")
  endif()
endif()
list(GET swarmlink_python_dirs 0 SWARMLINK_PYTHON_DIR_USR)
list(GET swarmlink_python_dirs 1 SWARMLINK_PYTHON_DIR_USR_LOCAL)
list(GET swarmlink_python_dirs 2 SWARMLINK_PYTHON_DIR_OTHER)
