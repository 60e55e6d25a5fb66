#include "base-station-model.h"
