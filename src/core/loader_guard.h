// loader_guard.h: the one guard that keeps exceptions out of a loader. Loaders run on loader
// threads too, where an escaping exception would end the process; whatever a load throws
// becomes the thread's last error and a null (or false) result instead.
#pragma once

#include "core/error_internal.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace tv::detail {

template <class F> auto guarded_load(F&& load) -> decltype(load()) {
    try {
        return load();
    } catch (const std::bad_alloc&) {
        set_error("Out of memory");
    } catch (const std::length_error&) {
        // A container asked for more than it can ever hold: an allocation that cannot succeed.
        set_error("Out of memory");
    } catch (const std::exception& e) {
        set_error(e.what());
    } catch (...) {
        set_error("Unknown failure while loading");
    }
    return decltype(load()){};
}

}  // namespace tv::detail
