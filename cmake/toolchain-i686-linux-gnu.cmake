# Cross compilation for 32-bit x86 Linux with Debian's i686-linux-gnu toolchain (crossbuild-essential-i386),
# against the :i386 libraries of the multiarch tree (dpkg --add-architecture i386), which live beside the
# build machine's own under /usr/lib/i386-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# The toolchain brings a C library of its own (libc6-dev-i386-cross), which Debian does not update with
# the security fixes of libc6-dev:i386. A static executable carries its C library, so the start files and
# libc.a of the updated package come first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/i386-linux-gnu/ -L/usr/lib/i386-linux-gnu")

# pkg-config, which some find modules ask first, must describe the target's libraries, not the build
# machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
