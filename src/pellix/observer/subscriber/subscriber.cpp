/*
 * Makes random subscriber ids with one generator per thread, so concurrent callers share no
 * generator state and need no lock.
 */
#include "pellix/observer/subscriber/subscriber.h"

#include <exception>

#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/random_generator.hpp>

namespace pellix::observer::subscriber {

Id NewID() {
  try {
    // Built on a thread's first call, inside the try, so a failing construction also ends in the
    // nil id.
    thread_local boost::uuids::random_generator generator;
    return generator();
  } catch (const std::exception&) {
    return boost::uuids::nil_uuid();
  }
}

}  // namespace pellix::observer::subscriber
