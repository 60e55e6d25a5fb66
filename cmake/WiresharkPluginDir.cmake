# SWARMLINK_WIRESHARK_PLUGIN_DIR: where the install puts the Wireshark dissector.
include_guard(GLOBAL)

# Wireshark loads Lua dissectors from its global plugin folder, lib/<multiarch>/wireshark/plugins of
# its own prefix on Debian (`tshark -G folders` shows it), whatever this build's library directory:
# right for the Debian package and any /usr install. With another prefix, link the file into the
# personal folder, ~/.local/lib/wireshark/plugins.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(swarmlink_wireshark_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(swarmlink_wireshark_libdir ${CMAKE_INSTALL_LIBDIR})
endif()
set(SWARMLINK_WIRESHARK_PLUGIN_DIR ${swarmlink_wireshark_libdir}/wireshark/plugins CACHE PATH
    "Where the Wireshark dissector is installed, relative to the prefix")
