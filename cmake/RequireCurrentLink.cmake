# swarmlink_require_current_link(COMPONENT <component> TARGETS <target>...)
#
# Installing a program rewrites its run path in place, from the build tree's to the installed one.
# That works only on a binary linked for the current configuration: the link leaves room for the
# installed run path, and a program linked with none at all has no entry to rewrite. After a
# reconfiguration that changed it (another prefix or library directory) without a build, the
# install stops half-way with "file RPATH_CHANGE could not write new RPATH". This refuses up front,
# before the component installs anything, and says what to run.
#
# After each build of the targets, a stamp beside the build holds the run path they were linked
# for; the install compares it with the run path configured now. Call it before the component's
# first install rule.
function(swarmlink_require_current_link)
  cmake_parse_arguments(arg "" "COMPONENT" "TARGETS" ${ARGN})
  set(stamps ${CMAKE_CURRENT_BINARY_DIR}/link-stamps)
  set(linked_stamps "")
  foreach(target IN LISTS arg_TARGETS)
    # Written at generate time, and only when it changed.
    file(GENERATE OUTPUT ${stamps}/${target}.configured CONTENT "$<TARGET_PROPERTY:${target},INSTALL_RPATH>")
    # Runs after the target is brought up to date (relinked when its run path changed).
    add_custom_command(OUTPUT ${stamps}/${target}.linked
      COMMAND ${CMAKE_COMMAND} -E copy ${stamps}/${target}.configured ${stamps}/${target}.linked
      DEPENDS ${target} ${stamps}/${target}.configured VERBATIM)
    list(APPEND linked_stamps ${stamps}/${target}.linked)
  endforeach()
  add_custom_target(swarmlink_link_stamps_${arg_COMPONENT} ALL DEPENDS ${linked_stamps})
  install(CODE "set(swarmlink_link_stamps \"${stamps}\")
set(swarmlink_link_targets \"${arg_TARGETS}\")
set(swarmlink_link_build_dir \"${PROJECT_BINARY_DIR}\")" COMPONENT ${arg_COMPONENT})
  install(CODE [==[
set(swarmlink_stale "")
foreach(target IN LISTS swarmlink_link_targets)
  file(READ "${swarmlink_link_stamps}/${target}.configured" configured)
  set(linked "<not built>")
  if(EXISTS "${swarmlink_link_stamps}/${target}.linked")
    file(READ "${swarmlink_link_stamps}/${target}.linked" linked)
  endif()
  if(NOT linked STREQUAL configured)
    list(APPEND swarmlink_stale ${target})
  endif()
endforeach()
if(swarmlink_stale)
  list(JOIN swarmlink_stale ", " swarmlink_stale)
  message(FATAL_ERROR "Nothing installed: ${swarmlink_stale} in ${swarmlink_link_build_dir} "
    "is not built for the current configuration (not built at all, or built before the install "
    "prefix or library directory changed). Run\n  cmake --build ${swarmlink_link_build_dir}\n"
    "then install again.")
endif()
]==] COMPONENT ${arg_COMPONENT})
endfunction()
