#include "tree/src/chunk_num.hpp"
