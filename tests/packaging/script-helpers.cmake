# What the packaging check scripts (cmake -P) share: included by each of them.

# fail(TEXT): remembers a finding; the script reports all of them at its end, so one run shows
# every problem, not just the first.
set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

# run(COMMAND ARGS...): runs a command that must succeed; its output is left in `out` and `err`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# Where the build puts the udev rule, into UDEV_RULES_DIR: decided by the install rules, after the
# tests are defined, so it is read from the build's cache.
macro(read_udev_rules_dir build_dir)
  load_cache("${build_dir}" READ_WITH_PREFIX "" SWARMLINK_UDEV_RULES_DIR)
  set(UDEV_RULES_DIR "${SWARMLINK_UDEV_RULES_DIR}")
  if(NOT UDEV_RULES_DIR)
    message(FATAL_ERROR "${build_dir}/CMakeCache.txt has no SWARMLINK_UDEV_RULES_DIR")
  endif()
endmacro()
