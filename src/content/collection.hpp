#pragma once

// The user's choice of content made into a collection: each chosen category
// with the function that lists its records and the one that places them.

#include "content/content.hpp"
#include "content/content_choice.hpp"

namespace hotspot {

// The chosen categories, in a fixed order.
Collection get_collection(const ContentChoice& choice);

}  // namespace hotspot
