// The one translation unit that compiles Boost.Asio and Boost.Beast for the whole program (both
// are built separately to keep every other file fast to compile).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
