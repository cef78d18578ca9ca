#pragma once

// What the end-of-build notice tells a person after a failed build: the
// cause in a line, and the step to take next. Worked out from the stage the
// build failed in and the error's text; pure, so it is tested on the
// messages the pipeline really gives.

#include <string>
#include <string_view>

namespace hotspot::gui {

struct FailureAdvice {
    std::string cause;      // the error's first line, cut to a readable length
    std::string next_step;  // one sentence a person can act on
};

// `stage_id` as the progress bookkeeping names it ("init", "master", …).
FailureAdvice failure_advice(std::string_view stage_id, std::string_view error);

}  // namespace hotspot::gui
