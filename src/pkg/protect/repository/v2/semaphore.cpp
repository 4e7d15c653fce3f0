#include "semaphore.h"
