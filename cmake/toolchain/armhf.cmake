# 32-bit ARM with hardware floating point (older or 32-bit Raspberry Pi systems, BeagleBone):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/armhf.cmake
set(TELORA_CROSS_TRIPLET arm-linux-gnueabihf)
set(TELORA_CROSS_PROCESSOR armv7l)
set(TELORA_CROSS_QEMU qemu-arm-static)
set(TELORA_DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
