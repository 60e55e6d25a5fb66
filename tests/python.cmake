# The Python package (python/swarmlink) through pytest: its table of C calls against the header,
# its input checks, and its classes driving simulated robots under swarmsim. The package is used
# from the source tree with the build's library, as SWARMLINK_LIBRARY lets any user do.
option(SWARMLINK_PYTHON_TESTS "Run the Python package's tests (python3-pytest, python3-numpy)" ON)
if(NOT SWARMLINK_PYTHON_TESTS)
  return()
endif()
if(NOT SWARMLINK_PYTHON3)
  message(FATAL_ERROR "The Python tests need python3 (scripts/install-deps.sh), or -DSWARMLINK_PYTHON_TESTS=OFF")
endif()
execute_process(COMMAND ${SWARMLINK_PYTHON3} -c "import pytest, numpy" RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The Python tests need pytest and numpy for ${SWARMLINK_PYTHON3} (Debian: python3-pytest "
                      "python3-numpy, scripts/install-deps.sh installs them), or -DSWARMLINK_PYTHON_TESTS=OFF")
endif()

set(py_source ${PROJECT_SOURCE_DIR}/python)
# No __pycache__ in the source tree, and no pytest cache either (-p no:cacheprovider).
set(py_environment
  SWARMLINK_LIBRARY=$<TARGET_FILE:swarmlink>
  PYTHONPATH=${py_source}
  PYTHONDONTWRITEBYTECODE=1
  SWARMLINK_VERSION=${PROJECT_VERSION}
  SWARMLINK_HEADER=${PROJECT_SOURCE_DIR}/lib/swarmlink-lib.h)
if(TARGET swarmsim)
  list(APPEND py_environment SWARMLINK_SWARMSIM=$<TARGET_FILE:swarmsim>)
endif()
set(py_environment_changes "")
if(SWARMLINK_SANITIZE MATCHES "address")
  # The interpreter is not instrumented: the runtime of the instrumented library must be loaded
  # first, and the interpreter's own allocations at exit are not this project's leaks.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE py_asan
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND py_environment LD_PRELOAD=${py_asan})
  list(APPEND py_environment_changes "ASAN_OPTIONS=string_append::detect_leaks=0:verify_asan_link_order=0")
endif()

function(swarmlink_add_python_test name file)
  add_test(NAME python.${name}
    COMMAND ${SWARMLINK_PYTHON3} -m pytest -q -p no:cacheprovider --rootdir=${py_source}/tests
            ${py_source}/tests/${file})
  set_tests_properties(python.${name} PROPERTIES ENVIRONMENT "${py_environment}" TIMEOUT 120 LABELS python
                       ENVIRONMENT_MODIFICATION "${py_environment_changes}")
endfunction()

swarmlink_add_python_test(capi-signatures test_capi_signatures.py)
swarmlink_add_python_test(input-checks test_input_checks.py)
swarmlink_add_python_test(pip-install test_pip_install.py)
swarmlink_add_python_test(signals test_signals.py)
swarmlink_add_python_test(without-numpy test_without_numpy.py)
swarmlink_add_python_test(loading test_loading.py)
if(TARGET swarmsim)
  swarmlink_add_python_test(swarmsim test_swarmsim.py)
  swarmlink_add_python_test(examples test_examples.py)
endif()

# py.typed promises type hints that hold: mypy (Debian: mypy) checks the package strictly, and the
# Python examples and the benchmark as a user's program would be checked.
execute_process(COMMAND ${SWARMLINK_PYTHON3} -c "import mypy" RESULT_VARIABLE py_no_mypy ERROR_QUIET)
if(py_no_mypy EQUAL 0)
  set(py_mypy ${SWARMLINK_PYTHON3} -m mypy --cache-dir=${CMAKE_CURRENT_BINARY_DIR}/mypy-cache)
  add_test(NAME python.typing-package COMMAND ${py_mypy} --strict ${py_source}/swarmlink)
  add_test(NAME python.typing-examples
    COMMAND ${py_mypy} ${PROJECT_SOURCE_DIR}/examples/avoid-obstacles.py ${PROJECT_SOURCE_DIR}/examples/read-sensors.py
            ${PROJECT_SOURCE_DIR}/examples/send-message.py ${PROJECT_SOURCE_DIR}/bench/control-step-bench.py)
  set_tests_properties(python.typing-package python.typing-examples PROPERTIES
    ENVIRONMENT "MYPYPATH=${py_source}" TIMEOUT 120 LABELS python RESOURCE_LOCK mypy-cache)
else()
  message(STATUS "mypy not found for ${SWARMLINK_PYTHON3} (Debian: mypy): the type hints are not checked")
endif()
