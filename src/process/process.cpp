#include "process/process.hpp"
