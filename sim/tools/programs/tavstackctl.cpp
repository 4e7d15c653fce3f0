// The console's storage and hardware tools as the simulator plays them, one program under several names:
// tavstackctl (deploy, extend-pool, update-raid, grow-raid) and tavstorage (space clean).
// It hands its arguments to the simulator's tools module through the control socket beside
// its folder (<folder>/../control.sock), which checks them strictly and carries the command
// out on the simulator's pools and disks, then prints the lines it is given (pausing for
// the sync phase), writes the error text and exits with the status it is given: 2 with
// usage for an unknown sub-command or flag, 1 when the command is refused.
#include "sim/tools/programs/control.h"

int main(int argc, char** argv) { return tavsim::tools::programs::RunThroughSimulator(argc, argv); }
