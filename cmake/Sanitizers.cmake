# One sanitizer set for the whole build: mixing instrumented and plain objects hides reports.
if(SWARMLINK_SANITIZE)
  add_compile_options(-fsanitize=${SWARMLINK_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${SWARMLINK_SANITIZE})
  if(SWARMLINK_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
