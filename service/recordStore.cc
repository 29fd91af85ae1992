#include "service/recordStore.h"
