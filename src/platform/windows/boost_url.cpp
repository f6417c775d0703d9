// Boost.URL compiled into the program: the Windows build has no Boost
// libraries, only the headers.
#include <boost/url/src.hpp>
