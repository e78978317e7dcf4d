# Cross-building on Debian with its own means: the cross compilers of crossbuild-essential-ARCH and the
# target's -dev packages installed side by side with the build machine's (multiarch, no separate sysroot).
# Included by the per-architecture files, which set TELORA_CROSS_TRIPLET, TELORA_CROSS_PROCESSOR and
# TELORA_CROSS_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TELORA_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${TELORA_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${TELORA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TELORA_CROSS_TRIPLET}-g++)

# pkg-config reads the target's .pc files only: its multiarch directory and the architecture-independent
# one. The build machine's would hand out its own libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TELORA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The target's programs run on this machine through qemu's user-mode emulation (qemu-user-static); ctest and
# the test discovery use it, so no binfmt registration is needed. The target's C library is the multiarch
# one (libc6:ARCH, which its -dev packages bring), found where the programs look for it. The cross
# toolchain's own copy under /usr/TRIPLET is another build of it: its loader with the multiarch libraries
# hangs the first thread a program starts.
find_program(TELORA_CROSS_QEMU_PROGRAM ${TELORA_CROSS_QEMU})
if(TELORA_CROSS_QEMU_PROGRAM)
  # TELORA_EMULATED tells a test it runs under emulation, for the few that cannot show there what they
  # show on a board and say so as they skip.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TELORA_CROSS_QEMU_PROGRAM} -L / -E TELORA_EMULATED=${TELORA_CROSS_QEMU})
endif()

# The architecture's own file, for the builds the tests make against an installed library.
set(TELORA_CROSS_TOOLCHAIN_FILE ${CMAKE_PARENT_LIST_FILE})
