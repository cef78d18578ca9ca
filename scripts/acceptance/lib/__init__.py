"""What the acceptance scripts share: the pass/fail table (table), the
guest under the emulator and SSH into it (boot), the run's settings
(settings), the build receipt (receipt), and check-hotspot's checks, one
module per concern (http, browser, web, guest_checks, radio_checks).

The scripts find it beside themselves: each puts its own folder first on
sys.path, from its __file__, and imports `lib`."""

from pathlib import Path

# The top of the tree the scripts belong to.
TOP = Path(__file__).resolve().parents[3]
