// Template parts of the runtime that must sit in the header.
#pragma once

#include <future>

namespace zelk::runtime {

template <class T>
T block_on(task<T> t) {
  std::promise<T> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(io()), std::move(t), [&done](std::exception_ptr e, auto... value) {
    if (e)
      done.set_exception(e);
    else if constexpr (sizeof...(value) == 1)
      done.set_value(std::move(value)...);
    else
      done.set_value();
  });
  return fut.get();
}

}  // namespace zelk::runtime
