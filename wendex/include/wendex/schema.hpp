// Public surface of the full-text engine: schemas, field options and terms.
#pragma once

#include "wendex/schema/schema.hpp"
#include "wendex/schema/schema_json.hpp"
#include "wendex/schema/term.hpp"
#include "wendex/tokenizer/tokenizer_manager.hpp"
