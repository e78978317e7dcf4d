// devcloud's tables and indexes, and the steps that bring a database of an earlier version up to them.
#pragma once

#include "store.h"

namespace devcloud {

// Creates what is missing and upgrades what an earlier version left (call inside transaction()).
void upgradeSchema(Store& store);

}  // namespace devcloud
