// The Python classes ELReasoner and Inference: an in-memory OWL-EL reasoner driven by hand
// (classes registered by UUID, four kinds of axioms asserted, each answering with what it lets
// the completion rules derive) and the inference records it returns.
//
// Every method keeps the interpreter lock for its whole run; the reasoner's borrow counter marks
// re-entrant use only. Methods that can change the state, and those whose descendant walks may
// fill the taxonomy's cache (is_subclass_of, subclasses), take the object for exclusive use.
#pragma once

#include "python/binding/binding.hpp"

namespace vetchdb::python::reasoner {

LazyType& el_reasoner_type();
LazyType& inference_type();

}  // namespace vetchdb::python::reasoner
