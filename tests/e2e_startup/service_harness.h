#pragma once
// The harness lives with the rest of what the end-to-end suites share.
#include "e2e_support/service_harness.h"
