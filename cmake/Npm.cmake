# npm, for what the build takes from the npm registry: the live view's charting library and the
# browser tests' DevTools driver, each pinned by its package-lock.json.
#
# The first build fetches them from the registry and leaves them in npm's cache (~/.npm), so that
# later builds need no network. SWARMLINK_NPM_CACHE names another cache directory: a machine with
# a network fills it with one build, and a machine without one builds from a copy of it, with
# SWARMLINK_NPM_OFFLINE=ON so that a package missing from the copy fails at once instead of
# waiting for the registry's time-outs.
set(SWARMLINK_NPM_CACHE "$ENV{SWARMLINK_NPM_CACHE}" CACHE PATH
    "npm cache directory for the packages the build fetches (empty: npm's own, ~/.npm)")
option(SWARMLINK_NPM_OFFLINE "Take the npm packages from the cache only, never from the registry" OFF)

find_program(SWARMLINK_NPM npm)

# swarmlink_npm_ci(VARIABLE): the command that installs a package-lock.json's packages into the
# current directory, as a list for add_custom_command.
function(swarmlink_npm_ci variable)
  if(NOT SWARMLINK_NPM)
    message(FATAL_ERROR "npm is needed to fetch the live view's charting library (Debian: nodejs and npm; "
                        "scripts/install-deps.sh tools), or configure with -DSWARMLINK_LIVE_VIEW=OFF")
  endif()
  set(command ${SWARMLINK_NPM} ci --no-audit --no-fund --loglevel=error)
  if(SWARMLINK_NPM_OFFLINE)
    list(APPEND command --offline)
  else()
    list(APPEND command --prefer-offline)
  endif()
  if(SWARMLINK_NPM_CACHE)
    list(APPEND command --cache ${SWARMLINK_NPM_CACHE})
  endif()
  set(${variable} ${command} PARENT_SCOPE)
endfunction()
