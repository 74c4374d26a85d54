// Asio's TLS layer, in an object of its own: only programs that use TLS pull
// it in, and only they link OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
