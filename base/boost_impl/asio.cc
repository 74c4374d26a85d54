// Asio's compiled parts, once for the whole tree: every unit is built with
// BOOST_ASIO_SEPARATE_COMPILATION (cmake/deps.cmake), so none parses or
// compiles them again.
#include <boost/asio/impl/src.hpp>
