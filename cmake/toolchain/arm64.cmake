# 64-bit ARM (Raspberry Pi 3, 4 and 5 on a 64-bit system): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/arm64.cmake
set(TELORA_CROSS_TRIPLET aarch64-linux-gnu)
set(TELORA_CROSS_PROCESSOR aarch64)
set(TELORA_CROSS_QEMU qemu-aarch64-static)
set(TELORA_DEBIAN_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
