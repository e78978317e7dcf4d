# Debian's build flags (dpkg-buildflags), as Debian builds its own packages: the hardening ones (stack
# protector, fortified C library calls, format checks, read-only relocations bound at start) for every
# program the packages ship. The build type keeps choosing optimisation and debug information.
#   TELORA_DEBIAN_ARCHITECTURE   the packages' architecture (amd64, arm64, armhf), for this build's target
option(TELORA_DEBIAN_BUILDFLAGS "Compile and link with dpkg-buildflags' flags (hardening), as the packages are built" ON)

find_program(TELORA_DPKG_ARCHITECTURE dpkg-architecture)
find_program(TELORA_DPKG_BUILDFLAGS dpkg-buildflags)

# The target's Debian architecture: the toolchain file names it for a cross build, dpkg tells the build
# machine's otherwise.
if(NOT TELORA_DEBIAN_ARCHITECTURE AND TELORA_DPKG_ARCHITECTURE)
  set(architecture_query -qDEB_HOST_ARCH)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    list(PREPEND architecture_query -t ${CMAKE_LIBRARY_ARCHITECTURE})
  endif()
  execute_process(COMMAND ${TELORA_DPKG_ARCHITECTURE} ${architecture_query}
                  OUTPUT_VARIABLE TELORA_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Sanitizer builds keep their own instrumentation: the fortified calls would hide overruns from it.
if(NOT TELORA_DEBIAN_BUILDFLAGS OR TELORA_SANITIZE OR NOT TELORA_DPKG_BUILDFLAGS)
  return()
endif()

function(telora_debian_flags variable kind)
  set(environment DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(TELORA_DEBIAN_ARCHITECTURE)
    list(APPEND environment DEB_HOST_ARCH=${TELORA_DEBIAN_ARCHITECTURE})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${TELORA_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # Optimisation and debug information follow the build type.
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g)$")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()

telora_debian_flags(cppflags CPPFLAGS)
telora_debian_flags(cflags CFLAGS)
telora_debian_flags(cxxflags CXXFLAGS)
telora_debian_flags(ldflags LDFLAGS)
# Fortified calls need an optimising build: glibc warns, and turns nothing on, at -O0.
foreach(flag ${cppflags})
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
foreach(flag ${cflags})
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag ${cxxflags})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${ldflags})
list(JOIN cppflags " " shown)
list(JOIN cxxflags " " shown_cxx)
list(JOIN ldflags " " shown_ld)
message(STATUS "Debian build flags (${TELORA_DEBIAN_ARCHITECTURE}): ${shown} ${shown_cxx} ${shown_ld}")
set(TELORA_DEBIAN_HARDENED ON)
