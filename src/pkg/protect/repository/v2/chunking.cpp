#include "chunking.h"
