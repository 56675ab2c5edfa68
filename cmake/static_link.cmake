# Included after project() (CMAKE_PROJECT_INCLUDE) by the presets that build one self-contained
# executable: every library comes from its archive, and the executable is linked statically and stripped.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(Boost_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
add_link_options(-static -s)
