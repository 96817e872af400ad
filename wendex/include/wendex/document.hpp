// Public surface of the full-text engine: documents and their values.
#pragma once

#include "wendex/schema/document.hpp"
