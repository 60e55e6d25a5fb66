#include "arena-file.h"
