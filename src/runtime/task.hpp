// The one coroutine type of the program, apart so that headers that only name it stay light.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace zelk::runtime {

template <class T>
using task = boost::asio::awaitable<T>;

}  // namespace zelk::runtime
