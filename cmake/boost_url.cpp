// Boost.URL's compiled part, built with the program from the library's own sources (boost/url/src.hpp)
// instead of taken from Debian's libboost_url archive. That archive holds the whole library as one object
// file, which a static link keeps whole as soon as one function of it is called; compiled here with the
// program's flags, each function is a section of its own and the link keeps only those that the program
// calls (0.18 MB less in the 32-bit executable).
#include <boost/url/src.hpp>
