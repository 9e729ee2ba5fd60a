set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
# Debian's `wine` wrapper prefers the 32-bit loader whenever it is installed, even where
# 32-bit code cannot run; 64-bit programs are started with the 64-bit loader directly.
set(WINE_LOADER /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
