# 32-bit Windows, cross-built with Debian's mingw-w64 (posix threads) and run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# The target's headers and libraries lie beside the compiler: <bin>/../i686-w64-mingw32.
find_program(TROVIK_MINGW_CC i686-w64-mingw32-gcc-posix REQUIRED)
get_filename_component(_trovik_mingw_bin "${TROVIK_MINGW_CC}" DIRECTORY)
set(CMAKE_FIND_ROOT_PATH "${_trovik_mingw_bin}/../i686-w64-mingw32")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The Wine loader that runs the tests (found beside wineserver, see tests/CMakeLists.txt).
set(TROVIK_WINE_LOADER wine)
