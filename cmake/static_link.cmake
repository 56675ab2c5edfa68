# Included after project() (CMAKE_PROJECT_INCLUDE) by the presets that build one self-contained
# executable: every library comes from its archive, and the executable is linked statically and stripped.
#
# The linker warns that getaddrinfo, gethostbyname and dlopen need the C library's shared modules at run
# time. The program looks names up only in /etc/hosts and DNS, which the static C library serves on its
# own (see Resolve in net/dialer.h), and calls neither of the others: OpenSSL brings them along, and would
# load a module only for an engine or provider that an OpenSSL configuration file names.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
add_link_options(-static -s)
# Each executable's link map lies beside it (<name>.map): what the link kept of every library, for the
# size breakdown of bench/deliverable_size.sh.
add_link_options(-Wl,-Map=$<TARGET_PROPERTY:NAME>.map)
