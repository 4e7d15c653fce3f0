// Names a thread for `top -H`, `ps -L`, gdb and /proc/<pid>/task/<tid>/comm, so that each
// thread of the process says which pool or manager owns it. The kernel keeps 15 bytes;
// a longer name is cut.
//
//   worker_ = std::jthread([this] { Loop(); });
//   pellix::thread::SetName(worker_, "file-activity");
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace pellix::thread {

inline void SetName(pthread_t thread, std::string_view name) {
  std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(thread, cut.c_str());
}

// std::thread and std::jthread; nothing for one that does not run.
template <typename Thread>
  requires requires(Thread& t) { t.native_handle(); t.joinable(); }
void SetName(Thread& thread, std::string_view name) {
  if (thread.joinable()) SetName(thread.native_handle(), name);
}

}  // namespace pellix::thread
