#include <gtest/gtest.h>

#include "runtime/broadcast.hpp"
#include "runtime/cancel.hpp"
#include "runtime/interval.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/select.hpp"
#include "runtime/signal.hpp"
#include "runtime/task.hpp"
#include "harness.hpp"
