// What both drive encryptors share: the phase and status table, the options, the copy
// failure, and (below) the base class that answers the read-only questions from the disk.
#pragma once

#include "internal/encryption/system/encryptor.h"
#include "internal/encryption/system/progress.h"
