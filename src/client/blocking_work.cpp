#include "client/blocking_work.h"

namespace kestrav {

boost::asio::thread_pool& acquisition_blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

boost::asio::thread_pool& name_lookup_pool() {
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace kestrav
