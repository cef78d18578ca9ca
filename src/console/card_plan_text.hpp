#pragma once

// A card plan as the console prints it: aligned rows a person reads.

#include <string>
#include <utility>
#include <vector>

#include "host/sysreq.hpp"
#include "pipeline/card_plan.hpp"

namespace hotspot {

// Rows indented by two blanks, every column but the last padded to its
// widest cell and two blanks from the next.
std::string aligned(const std::vector<std::vector<std::string>>& rows);

// The plan's text, lines ending with a line end. Image and content sizes are
// in decimal units, as cards are sold; the building and free space in
// binary ones, as the build's own check reports them. What this machine
// lacks for the build (`missing`) ends it, each item with how to get it.
// `choices` (a name and its value each) come first: what the build would
// make of the choices the sizes do not show.
std::string card_plan_text(const CardPlan& plan,
                           const std::vector<std::pair<std::string, std::string>>& choices,
                           const std::vector<Missing>& missing);

}  // namespace hotspot
