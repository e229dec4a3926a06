#include "http_client/http_client.hpp"
