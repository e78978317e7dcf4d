# Installs the gateway's service files. It runs at install time, so the unit's paths follow the prefix that
# cmake --install (or the package build) is given. Set by the caller: TELORA_PACKAGING_SOURCE,
# TELORA_PACKAGING_BINARY, TELORA_BINDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
# System packages keep their settings in /etc; every other prefix has its own etc/.
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${prefix}/etc")
endif()
set(SKYRELAY_BINARY "${prefix}/${TELORA_BINDIR}/skyrelay")
set(SKYRELAY_SETTINGS_PATH "${sysconf}/skyrelay/skyrelay.json")
set(TELORA_LIBRARY_CONFIG "/etc/telora-lib/config.json")

# Each destination's unit is written in a directory of its own and removed once installed: installs that run
# at the same time (a package build beside a cmake --install) would otherwise each install the other's paths.
string(MD5 destination "$ENV{DESTDIR}${prefix}")
set(unit_directory "${TELORA_PACKAGING_BINARY}/unit/${destination}")
configure_file("${TELORA_PACKAGING_SOURCE}/skyrelay.service.in" "${unit_directory}/skyrelay.service" @ONLY)
file(INSTALL "${unit_directory}/skyrelay.service" DESTINATION "${prefix}/lib/systemd/system")
file(REMOVE_RECURSE "${unit_directory}")
file(INSTALL "${TELORA_PACKAGING_SOURCE}/skyrelay.sysusers" DESTINATION "${prefix}/lib/sysusers.d"
     RENAME skyrelay.conf)

# The library's configuration directory, which the library reads whatever the prefix: the package makes it
# (empty), so the steps that put the configuration and the service's CA there work on a fresh install.
if(prefix STREQUAL "/usr")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/etc/telora-lib")
endif()

# The settings hold passwords: owner-only from the first byte, and never replaced once they are there.
if(EXISTS "$ENV{DESTDIR}${SKYRELAY_SETTINGS_PATH}")
  message(STATUS "Keeping: $ENV{DESTDIR}${SKYRELAY_SETTINGS_PATH}")
else()
  file(INSTALL "${TELORA_PACKAGING_SOURCE}/skyrelay.json.example" DESTINATION "${sysconf}/skyrelay"
       RENAME skyrelay.json PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
