# Cross build for arm64 on a Debian machine with the arm64 architecture added: Debian's cross
# compiler, the :arm64 libraries beside the machine's own (scripts/install-deps cross), and the
# programs run under qemu-user, which finds the arm64 loader and libraries in their multiarch
# folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# The arm64 .pc files only; tools such as wayland-scanner stay this machine's own.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
