// The one translation unit that compiles Asio's TLS layer (built separately, like the rest of
// Asio in server/asio_impl.cpp).
#include <boost/asio/ssl/impl/src.hpp>
