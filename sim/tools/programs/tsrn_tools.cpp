// The console's board-identity tool as the simulator plays it: `tsrn-tools id` prints the
// board's key=value lines, answered by the simulator's tools module from the console's
// facts ("boardBom"); anything else exits 1.
#include "sim/tools/programs/control.h"

int main(int argc, char** argv) { return tavsim::tools::programs::RunThroughSimulator(argc, argv); }
