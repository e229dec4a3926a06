#include "log_memory/bounded_deque.hpp"
