#include "internal/encryption/system/encryptor.h"

#include "internal/encryption/system/lockcheck.h"
#include "internal/encryption/system/lockrules.h"
#include "internal/encryption/system/progress.h"
#include "internal/encryption/system/utils.h"
